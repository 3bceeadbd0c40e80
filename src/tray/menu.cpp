#include "tray/menu.hpp"

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace kivo::tray {

std::string dictation_label(std::string_view preview) {
    std::string label = unicode::collapse_white_space(preview);
    if (unicode::scalar_count(label) <= kLabelScalars) return label;
    return unicode::truncate_scalars(label, kLabelScalars) + "\u2026";
}

std::optional<std::vector<RecentDictation>> parse_recent_dictations(std::string_view reply) {
    auto document = try_parse_json(reply, DuplicateKeys::Refuse);
    if (!document || !document->is_object()) return std::nullopt;
    auto list = document->find("dictations");
    if (list == document->end() || !list->is_array()) return std::nullopt;

    std::vector<RecentDictation> dictations;
    dictations.reserve(list->size());
    for (const auto& entry : *list) {
        if (!entry.is_object()) return std::nullopt;
        auto id = entry.find("id");
        auto preview = entry.find("preview");
        if (id == entry.end() || !id->is_string() || preview == entry.end() || !preview->is_string())
            return std::nullopt;
        dictations.push_back({id->get<std::string>(), preview->get<std::string>()});
    }
    return dictations;
}

}  // namespace kivo::tray
