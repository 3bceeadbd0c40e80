#include "feedback/payload.hpp"

#include <initializer_list>
#include <string_view>

#include "core/build_info.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "core/unicode.hpp"

namespace kivo::feedback {

namespace {

void refuse_unknown(const Json& object, std::initializer_list<std::string_view> known) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool listed = false;
        for (auto name : known) listed = listed || it.key() == name;
        if (!listed) throw Error("unknown field `" + it.key() + "`");
    }
}

bool is_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool is_hyphenated(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i : {8u, 13u, 18u, 23u})
        if (text[i] != '-') return false;
    return is_hex(text.substr(0, 8)) && is_hex(text.substr(9, 4)) && is_hex(text.substr(14, 4)) &&
           is_hex(text.substr(19, 4)) && is_hex(text.substr(24, 12));
}

Transcript transcript_from(const Json& value) {
    fields::expect_object(value, "struct Transcript");
    refuse_unknown(value, {"raw_text", "corrected_text"});
    return Transcript{fields::required_string(value, "raw_text"), fields::required_string(value, "corrected_text")};
}

}  // namespace

SendRequest SendRequest::from_json(const Json& value) {
    fields::expect_object(value, "struct SendRequest");
    refuse_unknown(value, {"nonce", "text", "transcript", "audio_id", "audio_sha256"});
    SendRequest out{.nonce = fields::required_string(value, "nonce"), .text = fields::required_string(value, "text")};
    if (auto transcript = fields::optional_json(value, "transcript")) out.transcript = transcript_from(*transcript);
    out.audio_id = fields::optional_string(value, "audio_id");
    out.audio_sha256 = fields::optional_string(value, "audio_sha256");
    return out;
}

std::string build_suffix() {
    return std::string("\n\n[Kivo ") + build_info::kVersion + " \u00B7 " + build_info::kBuild + "]";
}

bool is_uuid(std::string_view text) {
    if (text.size() == 32) return is_hex(text);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated(text.substr(1, 36));
    if (text.starts_with("urn:uuid:")) return is_hyphenated(text.substr(9));
    return is_hyphenated(text);
}

OrderedJson payload(SendRequest request, std::optional<std::string> recording) {
    if (!is_uuid(request.nonce)) throw Error(kInvalidNonce);
    if (unicode::is_blank(request.text) || unicode::scalar_count(request.text) > kMaxTextChars)
        throw Error(kTextInvalid);
    if (request.transcript && (unicode::scalar_count(request.transcript->raw_text) > kMaxTranscriptChars ||
                               unicode::scalar_count(request.transcript->corrected_text) > kMaxTranscriptChars))
        throw Error(kTranscriptTooLarge);

    std::optional<std::string> audio_base64;
    if (request.audio_id) {
        if (!recording) throw Error(kRecordingGone);
        if (recording->size() > kMaxRecordingBytes) throw Error(kRecordingTooLarge);
        // Compared as written: an upper-case digest is a stale selection too.
        if (!request.audio_sha256 || sha256_hex(*recording) != *request.audio_sha256) throw Error(kRecordingChanged);
        audio_base64 = base64_encode(*recording);
        recording.reset();
    }

    OrderedJson body = OrderedJson::object();
    if (audio_base64) body["audio_base64"] = std::move(*audio_base64);
    body["nonce"] = std::move(request.nonce);
    body["text"] = std::move(request.text) + build_suffix();
    if (request.transcript)
        body["transcript"] = OrderedJson{{"corrected_text", std::move(request.transcript->corrected_text)},
                                         {"raw_text", std::move(request.transcript->raw_text)}};
    return body;
}

std::string message_text(OrderedJson message) {
    auto audio = message.find("audio_base64");
    if (audio == message.end() || !audio->is_string()) return dump_compact(message);
    std::string base64 = std::move(audio->get_ref<std::string&>());
    message.erase(audio);
    // The rest is at least {"nonce","text"}; Base64 needs no escaping.
    const auto rest = dump_compact(message);
    constexpr std::string_view kHead = R"({"audio_base64":")";
    std::string out;
    out.reserve(kHead.size() + base64.size() + 2 + rest.size() - 1);
    out += kHead;
    out += base64;
    base64 = std::string();
    out += "\",";
    out.append(rest, 1);
    return out;
}

}  // namespace kivo::feedback
