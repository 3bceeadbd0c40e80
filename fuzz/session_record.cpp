// A stored session record (the history database's rows put back together,
// the legacy history files): read, written and read again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "store/session_record.hpp"

using kivo::store::SessionRecord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    SessionRecord record;
    try {
        record = SessionRecord::from_json_text(text);
    } catch (const kivo::Error&) {
        return 0;
    }
    kivo::Json written = record.to_json();
    SessionRecord again = SessionRecord::from_json(written);
    if (again.to_json() != written) std::abort();
    return 0;
}
