// The light label document that every history listing reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "store/layout.hpp"

using kivo::store::layout::LabelRecord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        LabelRecord label = LabelRecord::from_text(text);
        (void)label.is_copyable_dictation();
        (void)label.is_eligible_dictation();
    } catch (const kivo::Error&) {
    }
    return 0;
}
