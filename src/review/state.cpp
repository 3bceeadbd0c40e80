#include "review/state.hpp"

#include "core/error.hpp"

namespace kivo::review {

OrderedJson ReviewMessage::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["role"] = role;
    out["content"] = content;
    if (entries) out["entries"] = dictionary::to_json(*entries);
    return out;
}

OrderedJson ReviewState::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["revision"] = revision;
    out["source_id"] = source_id;
    out["raw_text"] = raw_text;
    out["corrected_text"] = corrected_text;
    OrderedJson conversation = OrderedJson::array();
    for (const auto& m : messages) conversation.push_back(m.to_json());
    out["messages"] = std::move(conversation);
    out["entries"] = dictionary::to_json(entries);
    out["busy"] = busy;
    out["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
    return out;
}

ReviewState& active_mut(std::optional<ReviewState>& active, std::string_view id) {
    if (!active || active->id != id) throw Error(kNoLongerActive);
    return *active;
}

}  // namespace kivo::review
