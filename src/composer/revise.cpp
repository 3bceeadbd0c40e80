#include "composer/revise.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "privacy/privacy.hpp"
#include "provider_http/provider_http.hpp"

namespace kivo::composer {

namespace {

// The X network's site, looked for in a window title.
constexpr std::string_view kXDomain = "x.com";
// Longer entries of the app list are never matched.
constexpr std::size_t kMaxAppEntryBytes = 80;

std::string string_member(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* first_choice_member(const Json& reply, const char* key) {
    if (!reply.is_object()) return nullptr;
    auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return nullptr;
    const Json& first = (*choices)[0];
    if (!first.is_object()) return nullptr;
    auto it = first.find(key);
    return it == first.end() ? nullptr : &*it;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_letter_x(std::string_view text) { return text == "x" || text == "X"; }

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

// Whether the lower-case `domain` is named in `text` (lower-cased), alone or
// as a parent of a longer name ("mobile.x.com"), and not as the tail of
// another name: "netflix.com" and "my-x.com" are other sites, and so is
// "x.com.example".
bool names_domain(std::string_view text, std::string_view domain) {
    for (auto at = text.find(domain); at != std::string_view::npos; at = text.find(domain, at + 1)) {
        const auto end = at + domain.size();
        const bool starts = at == 0 || !is_label_char(text[at - 1]);
        const bool more_labels = end + 1 < text.size() && text[end] == '.' && is_label_char(text[end + 1]);
        const bool ends = end == text.size() || (!is_label_char(text[end]) && !more_labels);
        if (starts && ends) return true;
    }
    return false;
}

// An app entry written as a site ("web.whatsapp.com") is matched as a domain.
bool is_domain_entry(std::string_view entry) {
    return entry.find('.') != std::string_view::npos &&
           std::none_of(entry.begin(), entry.end(), [](char c) { return c == ' ' || c == '\t'; });
}

bool matches_x(const std::string& klass, const std::string& title) {
    if (is_letter_x(klass) || is_letter_x(title)) return true;
    auto lower = ascii_lower(title);
    return lower.ends_with(" / x") || lower.ends_with(" - x") || names_domain(lower, kXDomain);
}

Revision failed(std::string composer_id, std::optional<std::uint64_t> revision, std::string error) {
    return Revision{std::move(composer_id), revision, std::nullopt, std::move(error)};
}

// The request and its reply, up to the model's answer; throws kivo::Error.
runtime::Awaitable<EditReply> request_edit(provider_http::Client client, provider_http::Request request) {
    std::optional<provider_http::Response> response;
    try {
        response.emplace(co_await client.send(std::move(request)));
    } catch (const provider_http::TransportError&) {
        // The transport's own text may name hosts; the user gets one sentence.
        throw Error(kRequestFailed);
    }
    auto reply = co_await provider_http::read_json(std::move(*response), std::string(provider_http::kComposerLabel));
    co_return parse_edit_reply(reply);
}

}  // namespace

std::string normalize_instruction(std::string_view utterance) {
    auto text = unicode::trim(utterance);
    if (text.empty()) throw Error(kInstructionEmpty);
    if (unicode::scalar_count(text) > kMaxInstructionChars) throw Error(kInstructionTooLong);
    return text;
}

Json edit_body(const config::Settings& settings, std::string_view draft, std::string_view instruction) {
    std::string user = settings.composer_context_prompt;
    user += "\n\n## Current draft\n";
    user += draft;
    user += "\n\n## New spoken utterance\n";
    user += instruction;
    return provider_http::chat_body({.model = settings.llm_model,
                                     .system = settings.composer_edit_prompt,
                                     .user = std::move(user),
                                     .max_tokens = 1200,
                                     .reasoning_effort = settings.correction_reasoning,
                                     .temperature = 0.1,
                                     .top_p = 0.9,
                                     .json_object = true});
}

EditReply parse_edit_reply(const Json& reply) {
    const Json* finish = first_choice_member(reply, "finish_reason");
    if (finish && finish->is_string() && *finish == "length") throw Error(kReplyIncomplete);
    const Json* message = first_choice_member(reply, "message");
    const Json* content = nullptr;
    if (message && message->is_object()) {
        auto it = message->find("content");
        if (it != message->end() && it->is_string()) content = &*it;
    }
    if (!content) throw Error(kReplyInvalid);

    auto answer = try_parse_json(content->get_ref<const std::string&>(), DuplicateKeys::Refuse);
    if (!answer || !answer->is_object()) throw Error(kReplyInvalid);
    auto action = answer->find("action");
    auto text = answer->find("text");
    if (action == answer->end() || !action->is_string() || text == answer->end() || !text->is_string())
        throw Error(kReplyInvalid);

    auto word = ascii_lower(unicode::trim(action->get_ref<const std::string&>()));
    EditKind kind;
    if (word == "edit")
        kind = EditKind::Edit;
    else if (word == "append")
        kind = EditKind::Append;
    else
        throw Error(kReplyUnknownAction);

    auto trimmed = unicode::trim(text->get_ref<const std::string&>());
    if (trimmed.empty() || unicode::scalar_count(trimmed) > kMaxDraftChars) throw Error(kReplyInvalidText);
    return EditReply{std::move(trimmed), kind};
}

std::optional<std::string> matched_message_app(std::string_view apps, const Json& target) {
    const auto klass = string_member(target, "class");
    const auto title = string_member(target, "title");
    if (klass.empty() && title.empty()) return std::nullopt;
    const auto haystack = unicode::to_lower(klass + " " + title);

    std::size_t start = 0;
    while (start <= apps.size()) {
        auto comma = apps.find(',', start);
        auto end = comma == std::string_view::npos ? apps.size() : comma;
        auto entry = unicode::trim(apps.substr(start, end - start));
        start = end + 1;
        if (entry.empty() || entry.size() > kMaxAppEntryBytes) continue;
        // Whole words only: "HEY" is no part of "they".
        const auto lower = unicode::to_lower(entry);
        bool found = is_letter_x(entry)       ? matches_x(klass, title)
                     : is_domain_entry(entry) ? names_domain(haystack, lower)
                                              : unicode::contains_word(haystack, lower);
        if (found) return entry;
    }
    return std::nullopt;
}

runtime::Awaitable<Revision> revise(config::Settings settings, credentials::Keys keys, provider_http::Client client,
                                    ComposerService service, std::string composer_id, std::string transcript) {
    auto state = co_await service.snapshot();
    if (!state || state->id != composer_id) co_return failed(std::move(composer_id), std::nullopt, kComposerClosed);
    const auto revision = state->revision;
    auto refuse = [&](std::string error) { return failed(composer_id, revision, std::move(error)); };

    if (!settings.correction_enabled) co_return refuse(kCorrectionDisabled);
    if (settings.redaction_enabled &&
        (privacy::contains_sensitive(state->draft) || privacy::contains_sensitive(transcript)))
        co_return refuse(kSensitive);

    std::optional<provider_http::Request> request;
    try {
        auto instruction = normalize_instruction(transcript);
        try {
            settings.validate();
        } catch (const Error&) {
            // The settings' own sentence would point at a page the composer user is not on.
            throw Error(kUnprepared);
        }
        if (!keys.cerebras || unicode::is_blank(*keys.cerebras)) throw Error(kNoKey);
        auto body = edit_body(settings, state->draft, instruction);
        if (settings.redaction_enabled) body = privacy::redact_json(std::move(body));
        request = provider_http::chat_request(provider_http::endpoint(provider_http::kCerebrasChatCompletionsUrl),
                                              *keys.cerebras, body, std::chrono::milliseconds(settings.llm_timeout_ms));
    } catch (const Error& e) {
        co_return refuse(e.message());
    }

    std::optional<std::string> error;
    std::optional<EditReply> reply;
    try {
        reply = co_await request_edit(std::move(client), std::move(*request));
    } catch (const Error& e) {
        error = e.message();
    }
    if (error) co_return refuse(std::move(*error));
    co_return Revision{std::move(composer_id), revision, std::move(reply), std::nullopt};
}

}  // namespace kivo::composer
