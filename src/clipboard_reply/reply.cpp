#include "clipboard_reply/reply.hpp"

#include "config/settings.hpp"
#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "core/unicode.hpp"
#include "privacy/privacy.hpp"
#include "provider_http/provider_http.hpp"

namespace kivo::clipboard_reply {

namespace {

constexpr std::uint64_t kMaxTokens = 2000;
constexpr double kTemperature = 0.2;

const Json* pointer(const Json& value, const char* path) {
    Json::json_pointer p(path);
    return value.contains(p) ? &value.at(p) : nullptr;
}

bool is_true(const Json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Input parse_input(std::string_view bytes) {
    Json value = fields::parse_record_text(bytes);
    fields::expect_object(value, "struct Input");
    for (const auto& [key, _] : value.items())
        if (key != "instruction") throw Error("unknown field `" + key + "`, expected `instruction`");
    return Input{fields::required_string(value, "instruction")};
}

void checked_text(std::string_view label, std::string_view text, std::size_t limit) {
    if (unicode::is_blank(text)) throw Error(std::string(label) + " is empty");
    if (text.size() > limit || text.find('\0') != std::string_view::npos)
        throw Error(std::string(label) + " is too long or contains invalid text");
}

Json request_body(const config::Settings& settings, std::string_view instructions, std::string_view clipboard,
                  std::string_view intention) {
    checked_text(kClipboardLabel, clipboard, kClipboardLimit);
    checked_text(kIntentionLabel, intention, kIntentionLimit);
    checked_text(kInstructionsLabel, instructions, kInstructionsLimit);
    if (settings.redaction_enabled &&
        (privacy::contains_sensitive(clipboard) || privacy::contains_sensitive(intention)))
        throw Error(kSensitive);

    Json user = {{"copied_message", clipboard}, {"spoken_intention", intention}};
    provider_http::ChatBody body;
    body.model = settings.llm_model;
    body.system = std::string(instructions);
    body.user = dump_compact(user);
    body.max_tokens = kMaxTokens;
    body.reasoning_effort = settings.correction_reasoning;
    body.temperature = kTemperature;
    body.json_object = true;
    return provider_http::chat_body(body);
}

Json parse_response(const Json& reply) {
    const Json* finish = pointer(reply, "/choices/0/finish_reason");
    if (!finish || !finish->is_string() || finish->get_ref<const std::string&>() != "stop") throw Error(kUnfinished);
    const Json* content = pointer(reply, "/choices/0/message/content");
    if (!content || !content->is_string()) throw Error(kNoDraft);
    auto document = try_parse_json(content->get_ref<const std::string&>(), DuplicateKeys::KeepLast);
    if (!document) throw Error(kInvalidDraft);
    const Json* draft = document->is_object() ? pointer(*document, "/draft") : nullptr;
    if (!draft || !draft->is_string()) throw Error(kNoDraft);
    const auto& text = draft->get_ref<const std::string&>();
    checked_text(kDraftLabel, text, kDraftLimit);
    return Json{{"composer", {{"draft", unicode::trim(text)}}},
                {"feedback", {{"message", "Review the reply in the message composer."}, {"title", "Reply drafted"}}},
                {"ok", true}};
}

std::optional<std::string> result_draft(const Json& outcome) {
    if (!is_true(outcome, "ok")) return std::nullopt;
    auto outcomes = outcome.find("outcomes");
    if (outcomes == outcome.end() || !outcomes->is_array() || outcomes->empty()) return std::nullopt;
    for (const auto& call : *outcomes) {
        if (!is_true(call, "ok")) continue;
        auto out = call.find("stdout");
        std::string_view text;
        if (out != call.end() && out->is_string()) text = out->get_ref<const std::string&>();
        auto document = try_parse_json(text, DuplicateKeys::KeepLast);
        if (!document || !document->is_object() || !document->contains("composer")) continue;
        // A draft opens the composer for review; beside other actions it would
        // hide what they did, so it must stand alone.
        if (outcomes->size() > 1 || !is_true(*document, "ok")) throw Error(kDraftNotAlone);
        const Json* draft = pointer(*document, "/composer/draft");
        if (!draft || !draft->is_string()) throw Error(kInvalidComposerDraft);
        const auto& value = draft->get_ref<const std::string&>();
        checked_text(kDraftLabel, value, kDraftLimit);
        return value;
    }
    return std::nullopt;
}

}  // namespace kivo::clipboard_reply
