#include "store/fields.hpp"

#include "core/error.hpp"

namespace kivo::store::fields {

protocol::SessionMode mode_or_dictation(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v) return protocol::SessionMode::Dictation;
    auto mode = protocol::session_mode_from_json(*v);
    if (!mode) {
        throw Error("unknown variant for field `" + std::string(key) +
                    "`, expected one of `dictation`, `execution`");
    }
    return *mode;
}

}  // namespace kivo::store::fields
