#include "collected_context/ocr_frames.hpp"

namespace kivo::collected_context {

std::string ocr_request_head(std::string_view id, std::size_t png_length) {
    OrderedJson header;
    header["id"] = id;
    header["length"] = png_length;
    header["op"] = "ocr";
    header["version"] = 1;
    std::string text = dump_compact(header);
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string out;
    out.reserve(4 + text.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    out += text;
    return out;
}

std::optional<std::uint32_t> ocr_reply_length(std::string_view prefix) {
    if (prefix.size() != 4) return std::nullopt;
    std::uint32_t n = 0;
    for (unsigned char c : prefix) n = (n << 8) | c;
    if (n == 0 || n > kMaxOcrReplyBytes) return std::nullopt;
    return n;
}

OcrOutcome read_ocr_reply(std::string_view body, std::string_view id) {
    auto reply = try_parse_json(body, DuplicateKeys::KeepLast);
    if (!reply || !reply->is_object()) return OcrOutcome::failed(kOcrResponseUnavailable);
    auto reply_id = reply->find("id");
    if (reply_id == reply->end() || !reply_id->is_string() || reply_id->get_ref<const std::string&>() != id)
        return OcrOutcome::failed(kOcrResponseUnavailable);
    auto ok = reply->find("ok");
    if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
        auto result = reply->find("result");
        if (result == reply->end() || !(result->is_object() || result->is_null()))
            return OcrOutcome::failed(kOcrResponseUnavailable);
        return OcrOutcome{std::move(*result), {}};
    }
    auto error = reply->find("error");
    if (error != reply->end() && error->is_string() && error->get_ref<const std::string&>() == "busy")
        return OcrOutcome::failed(kOcrServiceBusy);
    return OcrOutcome::failed(kOcrRequestFailed);
}

}  // namespace kivo::collected_context
