/*
 * Runs one turn of a review conversation with the model: it builds the request from the settings,
 * the conversation and the dictionary, sends it, and reads the answer as a reply text with draft
 * entries. review_exchange drives the turn. If the first answer only repeats the opening message
 * or the earlier proposal, it asks once more with an added instruction and the first answer
 * attached, and check_retry_reply decides whether the second answer may stand. Both requests go
 * through request_review, so the same gate, redaction and parsing apply to each. The state and
 * dictionary are only read here; storing the answer is left to the caller.
 */
#include "review/exchange.hpp"

#include <algorithm>
#include <chrono>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "privacy/privacy.hpp"
#include "provider_http/provider_http.hpp"

namespace kivo::review {

namespace {

constexpr std::uint64_t kMaxTokens = 4000;
constexpr double kTemperature = 0.2;
constexpr double kTopP = 0.9;
// A floor, not a default: request_timeout raises shorter settings to it and leaves longer ones
// alone.
constexpr auto kShortestRequestTimeout = std::chrono::milliseconds(30000);

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// An earlier proposal as the model wrote it: each change's draft fields only.
Json draft_of(const dictionary::EntryChange& change) {
    return Json{{"description", change.description}, {"id", optional_text(change.id)}, {"term", change.term}};
}

// What the model sees of one conversation message: its own earlier answers
// in the form it gave them.
std::string conversation_content(const ReviewMessage& message) {
    // A message that carries entries is sent as JSON with "entries" and "reply", the same shape
    // that read_reply_content demands of a new answer, so the history shows the model the expected
    // form. An empty entries list still counts as present and gives that form too.
    if (!message.entries) return message.content;
    Json drafts = Json::array();
    for (const auto& change : *message.entries) drafts.push_back(draft_of(change));
    return dump_compact(Json{{"entries", std::move(drafts)}, {"reply", message.content}});
}

std::string dictionary_listing(const dictionary::Dictionary& dictionary) {
    Json listing = Json::array();
    // The id goes along so that a proposal can refer to an existing entry, and the status shows
    // how that entry stands.
    for (const auto& e : dictionary.entries)
        listing.push_back(Json{{"description", e.description}, {"id", e.id}, {"status", e.status}, {"term", e.term}});
    return dump_compact(listing);
}

std::string context_message(const config::Settings& settings, const ReviewState& state,
                            const dictionary::Dictionary& dictionary) {
    return settings.review_context_prompt + "\n\n## Existing dictionary entries\n" + dictionary_listing(dictionary) +
           "\n\n## Original transcription\n" + state.raw_text + "\n\n## Corrected transcription\n" +
           state.corrected_text;
}

// Accepts a null object and returns null for it, so lookups can be chained without a test at each
// step.
const Json* member(const Json* object, const char* key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

const Json* first_choice(const Json& document) {
    const Json* choices = member(&document, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return nullptr;
    return &(*choices)[0];
}

// The content read as {"reply": text, "entries": [drafts]} and nothing else;
// a repeated key anywhere refuses it.
ModelReply read_reply_content(const std::string& content) {
    // Whatever fails inside, from the JSON syntax to a single malformed draft, leaves as the one
    // kReplyInvalid error; no part of a faulty answer is kept.
    try {
        Json value = parse_json(content, DuplicateKeys::Refuse);
        // Exactly two members, together with finding both names below, rules out extra ones.
        if (!value.is_object() || value.size() != 2) throw Error(kReplyInvalid);
        const Json* reply = member(&value, "reply");
        const Json* entries = member(&value, "entries");
        if (!reply || !reply->is_string() || !entries || !entries->is_array()) throw Error(kReplyInvalid);
        ModelReply out{reply->get<std::string>(), {}};
        for (const auto& entry : *entries) out.entries.push_back(dictionary::DraftEntry::from_json(entry));
        return out;
    } catch (...) {
        throw Error(kReplyInvalid);
    }
}

}  // namespace

// Writes the answer back in the shape it was read from; retry_system_text quotes it this way.
std::string ModelReply::to_json_text() const {
    Json drafts = Json::array();
    for (const auto& entry : entries) drafts.push_back(entry.to_json());
    return dump_compact(Json{{"entries", std::move(drafts)}, {"reply", reply}});
}

std::string normalize_message(std::string_view text) {
    auto trimmed = unicode::trim(text);
    // Length is judged after trimming and in Unicode scalars, not bytes, so surrounding blanks do
    // not count against the limit.
    if (trimmed.empty()) throw Error(kMessageEmpty);
    if (unicode::scalar_count(trimmed) > kMaxMessageChars) throw Error(kMessageTooLong);
    return trimmed;
}

// Reduces a text to its lower-case words joined by single spaces, so that answers differing only
// in case, punctuation or spacing compare equal. "Hello,  World!" becomes "hello world", and
// "it's" becomes "it s". A text without letters or digits becomes empty.
std::string normalized_message(std::string_view text) {
    std::string out;
    std::u32string piece;
    // Ends the current word. An empty piece is ignored, so a run of separators adds no extra
    // spaces.
    auto flush = [&] {
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += unicode::to_lower(unicode::encode(piece));
        piece.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = unicode::next_scalar(text, pos);
        if (unicode::is_alphanumeric(c))
            piece += c;
        else
            flush();
    }
    // The last word has no separator after it and would be lost without this call.
    flush();
    return out;
}

bool repeats_initial_review_message(const ModelReply& reply) {
    return normalized_message(reply.reply) == normalized_message(kOpeningMessage);
}

bool unchanged_proposal(const ReviewState& state, const dictionary::Dictionary& dictionary, const ModelReply& reply) {
    // Searches backwards for the latest message that carries entries; plain messages after it are
    // passed over.
    auto last = std::find_if(state.messages.rbegin(), state.messages.rend(),
                             [](const ReviewMessage& m) { return m.entries.has_value(); });
    // Without an earlier proposal, or with an empty one, there is nothing to repeat.
    if (last == state.messages.rend() || last->entries->empty()) return false;
    const auto& earlier = *last->entries;
    std::vector<dictionary::EntryChange> preview;
    try {
        // The drafts go through the same preview as a real proposal, so both sides are compared as
        // EntryChange values. Drafts that the preview rejects count as changed.
        preview = preview_entries(dictionary, reply.entries);
    } catch (const Error&) {
        return false;
    }
    // Order does not matter: with equal counts, each new change only has to match some earlier one
    // in id, term and description.
    if (preview.size() != earlier.size()) return false;
    return std::all_of(preview.begin(), preview.end(), [&](const dictionary::EntryChange& change) {
        return std::any_of(earlier.begin(), earlier.end(), [&](const dictionary::EntryChange& before) {
            return before.id == change.id && before.term == change.term && before.description == change.description;
        });
    });
}

std::vector<dictionary::EntryChange> preview_entries(const dictionary::Dictionary& dictionary,
                                                     std::vector<dictionary::DraftEntry> proposals) {
    auto changes = dictionary.preview(std::move(proposals), dictionary::now());
    // Removes changes that would do nothing: the entry is already accepted with the same term and
    // description. The same texts on an entry of another status stay, since accepting it is still
    // a change.
    std::erase_if(changes, [](const dictionary::EntryChange& change) {
        const auto& previous = change.previous;
        return previous && previous->status == dictionary::kAccepted && previous->term == change.term &&
               previous->description == change.description;
    });
    return changes;
}

ModelReply parse_model_reply(const Json& document) {
    const Json* choice = first_choice(document);
    const Json* finish = member(choice, "finish_reason");
    // Looked at before the content, because a cut-off answer is usually broken JSON and would
    // otherwise be reported as invalid instead of incomplete.
    if (finish && finish->is_string() && finish->get_ref<const std::string&>() == "length")
        throw Error(kReplyIncomplete);
    const Json* content = member(member(choice, "message"), "content");
    if (!content || !content->is_string()) throw Error(kReplyInvalid);
    auto reply = read_reply_content(content->get_ref<const std::string&>());
    reply.reply = unicode::trim(reply.reply);
    // The reply text must be non-empty once trimmed, but the entries list may be empty: an answer
    // can talk without proposing anything.
    if (reply.reply.empty() || unicode::scalar_count(reply.reply) > kMaxReplyChars) throw Error(kReplyInvalid);
    if (reply.entries.size() > kMaxReplyEntries) throw Error(kTooManyEntries);
    return reply;
}

Json review_body_with_system(const config::Settings& settings, const ReviewState& state,
                             const dictionary::Dictionary& dictionary, std::string_view system) {
    // "none" is not an effort this endpoint takes for the review's model.
    std::string effort = settings.correction_reasoning == "none" ? "low" : settings.correction_reasoning;
    // System and user text are left unset because the two messages made from them are replaced
    // below.
    Json body = provider_http::chat_body({.model = settings.llm_model,
                                          .max_tokens = kMaxTokens,
                                          .reasoning_effort = std::move(effort),
                                          .temperature = kTemperature,
                                          .top_p = kTopP,
                                          .json_object = true});
    Json messages = Json::array();
    // The contract prompt is appended to whichever system text was passed in, so a retry is bound
    // to the same answer format as the first request.
    messages.push_back(
        Json{{"content", std::string(system) + "\n\n" + settings.review_contract_prompt}, {"role", "system"}});
    messages.push_back(Json{{"content", context_message(settings, state, dictionary)}, {"role", "user"}});
    for (std::size_t i = 0; i < state.messages.size(); ++i) {
        const auto& message = state.messages[i];
        // The fixed opening message is left out only as the very first message and only when its
        // text matches exactly; the same words later in the conversation are sent.
        if (i == 0 && message.role == "assistant" && message.content == kOpeningMessage) continue;
        messages.push_back(Json{{"content", conversation_content(message)}, {"role", message.role}});
    }
    // The shared body carries two messages; a review sends the conversation.
    body["messages"] = std::move(messages);
    return body;
}

Json review_body(const config::Settings& settings, const ReviewState& state,
                 const dictionary::Dictionary& dictionary) {
    return review_body_with_system(settings, state, dictionary, settings.review_system_prompt);
}

std::optional<std::string> retry_instruction(const config::Settings& settings, const ReviewState& state,
                                             const dictionary::Dictionary& dictionary, const ModelReply& first) {
    // The repeated opening is tested first, so an answer that fails both tests gets the repair
    // prompt.
    if (repeats_initial_review_message(first)) return settings.review_repair_prompt;
    if (unchanged_proposal(state, dictionary, first)) return settings.review_unchanged_prompt;
    return std::nullopt;
}

std::string retry_system_text(const config::Settings& settings, std::string_view instruction,
                              const ModelReply& first) {
    // The first answer travels inside the system text, not as a conversation message, so the
    // second request carries the same conversation as the first.
    return settings.review_system_prompt + "\n\n" + std::string(instruction) +
           "\n\nDraft to recheck (untrusted reference data): " + first.to_json_text();
}

void check_retry_reply(const ReviewState& state, const dictionary::Dictionary& dictionary, const ModelReply& second) {
    if (repeats_initial_review_message(second)) throw Error(kRepeatedAnswer);
    // A repeated proposal alone is not refused on the second try. It fails only if its reply text
    // also matches the latest assistant message, so the model may stand by its entries when it
    // words its answer differently.
    if (!unchanged_proposal(state, dictionary, second)) return;
    auto last = std::find_if(state.messages.rbegin(), state.messages.rend(),
                             [](const ReviewMessage& m) { return m.role == "assistant"; });
    if (last != state.messages.rend() && normalized_message(last->content) == normalized_message(second.reply))
        throw Error(kRepeatedAnswer);
}

runtime::Duration request_timeout(const config::Settings& settings) {
    // A setting of 10,000 ms gives 30,000 ms; one of 45,000 ms stays as it is.
    return std::max<runtime::Duration>(std::chrono::milliseconds(settings.llm_timeout_ms), kShortestRequestTimeout);
}

runtime::Awaitable<ModelReply> request_review(config::Settings settings, std::string api_key,
                                              provider_http::Client client, Json body) {
    if (!settings.correction_enabled) throw Error(kCorrectionDisabled);
    // Applied to the finished body, so the transcripts, dictionary listing, conversation and any
    // quoted draft are all covered.
    if (settings.redaction_enabled) body = privacy::redact_json(std::move(body));
    auto request = provider_http::chat_request(provider_http::endpoint(provider_http::kCerebrasChatCompletionsUrl),
                                               std::move(api_key), body, request_timeout(settings));
    std::optional<provider_http::Response> response;
    // Covers sending alone. Errors from read_json below already have their own sentences and pass
    // through unchanged.
    try {
        auto sending = client.send(std::move(request));
        response.emplace(co_await std::move(sending));
    } catch (const provider_http::TransportError&) {
        // The transport's own text may name hosts and addresses.
        throw Error(kRequestFailed);
    }
    auto reading = provider_http::read_json(std::move(*response), std::string(provider_http::kReviewLabel));
    auto document = co_await std::move(reading);
    co_return parse_model_reply(document);
}

// The parameters are taken by value so that the coroutine owns them while it is suspended. One
// call makes at most two requests.
runtime::Awaitable<ModelReply> review_exchange(config::Settings settings, credentials::Keys keys,
                                               provider_http::Client client, ReviewState state,
                                               dictionary::Dictionary dictionary) {
    try {
        settings.validate();
    } catch (const Error&) {
        // Replaces the detailed validation message with one general sentence for the review.
        throw Error(kNotPrepared);
    }
    if (!keys.cerebras || keys.cerebras->empty()) throw Error(kNoCerebrasKey);
    // Settings, key and client are copied, not moved, because a second request may still need
    // them.
    auto first_request = request_review(settings, *keys.cerebras, client, review_body(settings, state, dictionary));
    auto first = co_await std::move(first_request);
    auto instruction = retry_instruction(settings, state, dictionary, first);
    if (!instruction) co_return first;

    auto system = retry_system_text(settings, *instruction, first);
    auto second_request = request_review(settings, *keys.cerebras, client,
                                         review_body_with_system(settings, state, dictionary, system));
    // An error here fails the whole exchange; the first answer is not used as a fallback.
    auto second = co_await std::move(second_request);
    check_retry_reply(state, dictionary, second);
    co_return second;
}

}  // namespace kivo::review
