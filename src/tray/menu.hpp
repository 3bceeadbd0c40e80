#pragma once
// What the tray shows, without any bus or process work: the recent dictations
// as the daemon reports them, their menu labels, and the reply of
// `kivo recent-dictations`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::tray {

struct RecentDictation {
    std::string id;       // session id, passed unchanged to `copy-dictation`
    std::string preview;  // start of the dictation's text as the daemon sent it

    friend bool operator==(const RecentDictation&, const RecentDictation&) = default;
};

// Longest dictation label, in Unicode scalar values, before "…" is appended.
inline constexpr std::size_t kLabelScalars = 72;

// The menu label of a dictation: white-space runs collapsed to one space, ends
// trimmed, and cut to 72 scalar values followed by "…" when longer.
std::string dictation_label(std::string_view preview);

// Reads the printed reply of `kivo recent-dictations`: an object whose
// "dictations" array holds objects with string "id" and "preview". Other keys
// are ignored; a repeated key in any object, a missing or mistyped member or
// any other shape makes the whole reply invalid (nullopt).
std::optional<std::vector<RecentDictation>> parse_recent_dictations(std::string_view reply);

}  // namespace kivo::tray
