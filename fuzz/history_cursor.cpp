// The history page's query string and its opaque cursor, as the web
// interface passes them on from the browser.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "store/history.hpp"

using kivo::store::history::HistoryQuery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    HistoryQuery cursor_only;
    cursor_only.cursor = std::string(text);
    try {
        if (auto after = cursor_only.after()) {
            // A cursor the reader accepts is one the writer could have made.
            HistoryQuery again;
            again.cursor = kivo::store::history::encode_cursor(after->first, after->second);
            if (again.after() != after) std::abort();
        }
    } catch (const kivo::Error&) {
    }

    try {
        HistoryQuery query = HistoryQuery::from_query_string(text);
        query.validate();
    } catch (const kivo::Error&) {
    }
    return 0;
}
