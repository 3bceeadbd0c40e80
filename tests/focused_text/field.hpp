#pragma once
// Snapshots written as text with the caret marked: field("We should |").

#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "focused_text/snapshot.hpp"

namespace kivo::test {

// A usable snapshot of `marked` with the caret at its one "|" (removed), or a
// selection between "[" and "]" when `marked` has no "|".
inline focused_text::Snapshot field(std::string_view marked, std::string program = "org.example.Editor") {
    focused_text::Snapshot s;
    s.focused = true;
    s.valid = true;
    s.program = std::move(program);
    s.frontend = "atspi";
    if (auto bar = marked.find('|'); bar != std::string_view::npos) {
        s.text = std::string(marked.substr(0, bar)) + std::string(marked.substr(bar + 1));
        s.cursor = s.anchor = unicode::scalar_count(marked.substr(0, bar));
    } else {
        auto open = marked.find('[');
        auto close = marked.find(']');
        s.text = std::string(marked.substr(0, open)) + std::string(marked.substr(open + 1, close - open - 1)) +
                 std::string(marked.substr(close + 1));
        s.anchor = unicode::scalar_count(marked.substr(0, open));
        s.cursor = s.anchor + unicode::scalar_count(marked.substr(open + 1, close - open - 1));
        s.selection = std::string(marked.substr(open + 1, close - open - 1));
    }
    return s;
}

}  // namespace kivo::test
