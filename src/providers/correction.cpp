/*
 * Builds the body of a dictation correction request and takes the corrected text out of the reply,
 * without sending anything itself. prepare_correction passes its gates first, then grows two
 * strings side by side: the system text collects instructions, the user text the dictation and its
 * reference data. Redaction comes after both are complete, over the finished body. correction_text
 * is the other end and works on the parsed reply alone.
 */
#include "providers/correction.hpp"

#include <algorithm>
#include <charconv>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "privacy/privacy.hpp"
#include "provider_http/provider_http.hpp"
#include "providers/correction_vocabulary.hpp"

namespace kivo::providers {

namespace {

constexpr std::string_view kPercentPlaceholder = "{confidence_percent}";

// The search resumes behind each inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The member at `pointer`, or null where the document has another shape.
const Json* at_pointer(const Json& document, const char* pointer) {
    // at() throws for a missing key or an index past the end, so an empty "choices" array gives
    // null here instead of an exception.
    try {
        return &document.at(Json::json_pointer(pointer));
    } catch (const Json::exception&) {
        return nullptr;
    }
}

}  // namespace

std::uint64_t correction_max_tokens(std::string_view text) {
    // 1,000 characters give 500 + 1,024 = 1,524; from 30,720 characters on the result stays at
    // 16,384.
    return std::min<std::uint64_t>(unicode::scalar_count(text) / 2, 15'360) + 1'024;
}

std::string format_percent(double percent) {
    // Fixed notation, shortest digits that read back exactly: 80, 72.5, 0.0001.
    char buffer[400];
    // The largest double takes 309 digits in fixed notation, so the buffer must be far longer than
    // ordinary percentages need.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, percent, std::chars_format::fixed);
    if (ec != std::errc()) return std::to_string(percent);
    return std::string(buffer, end);
}

std::optional<PreparedCorrection> prepare_correction(const credentials::Keys& keys, const config::Settings& settings,
                                                     std::string_view text, const Json& context) {
    settings.validate();
    if (!settings.correction_enabled) throw Error("LLM correction is disabled");
    if (settings.redaction_enabled && privacy::contains_sensitive(text))
        throw Error("Sensitive text detected; correction skipped");
    // Comes before the key check, so a blank dictation is no error even when no key is configured.
    if (unicode::is_blank(text)) return std::nullopt;
    if (!keys.cerebras) throw Error("Cerebras key is not configured");

    std::string system = settings.correction_prompt;
    std::string user = settings.correction_input_prompt + "\n\nRaw dictation:\n" + std::string(text);

    auto [entries, terms] = correction_vocabulary(context);
    // A list that is switched off is emptied here, which further down leaves out both its prompt
    // and its data.
    if (!settings.soniox_screen_vocabulary) terms.clear();
    if (!settings.dictionary_enabled) entries.clear();

    if (!terms.empty()) {
        system += "\n" + settings.correction_screen_prompt;
        user += "\n\nSpelling reference data:\n" + dump_compact(Json{{"possible_spellings_from_screen", terms}});
    }

    // One formatted value serves the system prompt and the heading of the hints, so the two cannot
    // disagree.
    const std::string percent = format_percent(settings.correction_confidence_percent);
    system += '\n' + replace_all(settings.correction_confidence_prompt, kPercentPlaceholder, percent);

    if (context.is_object()) {
        auto hints = context.find("asr_confidence_hints");
        if (hints != context.end() && hints->is_array() && !hints->empty()) {
            user += "\n\nASR uncertainty hints \u2014 words below " + percent +
                    "% confidence and their estimated certainty (percent; hints only, not required replacements):\n" +
                    dump_compact(*hints);
        }
    }

    if (!entries.empty()) {
        system += "\n" + settings.correction_dictionary_prompt;
        user += "\nUser-approved dictionary: " + dump_compact(Json(entries));
    }

    Json body = provider_http::chat_body({.model = settings.llm_model,
                                          .system = std::move(system),
                                          .user = std::move(user),
                                          .max_tokens = correction_max_tokens(text),
                                          .reasoning_effort = settings.correction_reasoning,
                                          .temperature = 0.2,
                                          .top_p = 0.9});
    // Covers the prompts, screen terms, hints and dictionary entries as well; the check above
    // looked at the raw dictation alone.
    if (settings.redaction_enabled) body = privacy::redact_json(std::move(body));

    return PreparedCorrection{
        .api_key = *keys.cerebras,
        .endpoint = provider_http::endpoint(provider_http::kCerebrasChatCompletionsUrl),
        .timeout = std::chrono::milliseconds(settings.llm_timeout_ms),
        .body = std::move(body),
    };
}

std::string correction_text(const Json& reply) {
    // Tested before the content, so a text cut off at the token budget is not taken for a whole
    // correction.
    if (const Json* reason = at_pointer(reply, "/choices/0/finish_reason"); reason && *reason == "length")
        throw Error("Cerebras correction was truncated");
    if (const Json* content = at_pointer(reply, "/choices/0/message/content"); content && content->is_string()) {
        std::string text = unicode::trim(content->get_ref<const std::string&>());
        // Content that is blank after trimming falls through to the same error as missing content.
        if (!text.empty()) return text;
    }
    throw Error("Cerebras correction response had no text");
}

}  // namespace kivo::providers
