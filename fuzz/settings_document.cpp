// settings.json as the user may have edited it: the loader's steps without
// the files (parse, key check, document reader, validation), then the save's
// written form, which must read back as the same settings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/settings.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

using kivo::config::Settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Settings settings;
    kivo::Json document;
    try {
        document = kivo::parse_json(text, kivo::DuplicateKeys::KeepLast);
        kivo::config::validate_document_keys(document);
        settings = Settings::from_json(document);
        settings.context_enabled = false;
        settings.diagnostic_context_enabled = false;
        settings.validate();
    } catch (const kivo::Error&) {
        return 0;
    }
    // The save keeps the underscore members beside the published form.
    kivo::Json written = settings.to_json();
    for (const auto& [key, value] : document.items())
        if (key.starts_with('_') && key != "_help") written[key] = value;
    written["_help"] = kivo::config::settings_help();
    std::string bytes = kivo::dump_pretty(written);
    Settings again = Settings::from_json(kivo::parse_json(bytes, kivo::DuplicateKeys::KeepLast));
    if (!again.same_published(settings)) std::abort();
    (void)settings.revision();
    return 0;
}
