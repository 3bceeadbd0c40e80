#pragma once
// Shared fixtures of the review tests: a small dictionary (one accepted, one
// pending entry) and provider replies carrying a model answer.

#include <string>
#include <vector>

#include "core/json.hpp"
#include "dictionary/dictionary.hpp"
#include "review/exchange.hpp"
#include "review/state.hpp"
#include "support/stand_in_servers.hpp"

namespace kivo::review::testing {

inline constexpr const char* kOmarchyId = "0b6f1f4e-5c1a-4d8e-9f00-1a2b3c4d5e6f";
inline constexpr const char* kNovaId = "7c9d2e1f-3a4b-4c5d-8e6f-708192a3b4c5";

inline dictionary::Dictionary sample_dictionary() {
    dictionary::Dictionary d;
    d.entries.push_back(dictionary::Entry{
        .id = kOmarchyId, .term = "Omarchy", .description = "Linux desktop environment", .status = "accepted"});
    d.entries.push_back(
        dictionary::Entry{.id = kNovaId, .revision = 3, .term = "Nova Lex", .description = "Law firm", .status = "pending"});
    return d;
}

inline dictionary::DraftEntry draft(std::string term, std::string description,
                                    std::optional<std::string> id = std::nullopt) {
    return dictionary::DraftEntry{std::move(id), std::move(term), std::move(description)};
}

// A chat completion whose message content is `content`.
inline Json completion(const std::string& content, const std::string& finish = "stop") {
    return test::ChatStandIn::completion(content, finish);
}

// The content of a model answer: {"reply": …, "entries": […]}.
inline std::string answer(const std::string& reply, const Json& entries = Json::array()) {
    return dump_compact(Json{{"reply", reply}, {"entries", entries}});
}

// A review as begin leaves it, then `messages` after the opening question.
inline ReviewState review_with(std::vector<ReviewMessage> messages) {
    ReviewState state{.id = "4a1e9c2b-6d3f-4b8a-9c7e-5f1d2a3b4c5d",
                      .source_id = "source",
                      .raw_text = "Zen control is the CLI",
                      .corrected_text = "Zentrol is the CLI",
                      .messages = {ReviewMessage{"assistant", std::string(kOpeningMessage), std::nullopt}}};
    for (auto& m : messages) state.messages.push_back(std::move(m));
    return state;
}

inline dictionary::EntryChange change(std::string term, std::string description,
                                      std::optional<std::string> id = std::nullopt) {
    return dictionary::EntryChange{.id = std::move(id), .term = std::move(term), .description = std::move(description)};
}

}  // namespace kivo::review::testing
