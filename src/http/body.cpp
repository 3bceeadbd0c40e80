#include "http/body.hpp"

#include <algorithm>
#include <cctype>

#include "core/record_fields.hpp"

namespace kivo::http {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string first_cause(const Error& e) { return e.causes().empty() ? e.message() : e.causes().front(); }

}  // namespace

bool is_json_media_type(std::string_view content_type) {
    std::string essence = lower(trim(content_type.substr(0, content_type.find(';'))));
    std::string_view e(essence);
    if (!e.starts_with("application/")) return false;
    std::string_view subtype = e.substr(std::string_view("application/").size());
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Response unsupported_media_type() { return text(415, std::string(kExpectedJson)); }

Response body_too_large() { return text(413, std::string(kBufferFailed) + ": length limit exceeded"); }

Response body_unreadable(std::string_view why) { return text(400, std::string(kBufferFailed) + ": " + std::string(why)); }

Json read_json_body(std::string_view bytes) {
    try {
        return parse_json(bytes, DuplicateKeys::Refuse);
    } catch (const Error& refused) {
        if (refused.message() != "duplicate JSON key") throw Refusal(text(400, std::string(kParseFailed) + ": " + first_cause(refused)));
        // A repeat is a shape fault only in an otherwise well-formed text.
        try {
            (void)parse_json(bytes, DuplicateKeys::KeepLast);
        } catch (const Error& broken) {
            throw Refusal(text(400, std::string(kParseFailed) + ": " + first_cause(broken)));
        }
        refuse_shape("duplicate field `" + first_cause(refused) + "`");
    }
}

void refuse_shape(std::string_view detail) {
    throw Refusal(text(422, std::string(kShapeFailed) + ": " + std::string(detail)));
}

void check_fields(const Json& body, std::initializer_list<Field> fields, Unknown unknown) {
    if (!body.is_object()) refuse_shape("invalid type: " + std::string(fields::kind_name(body)) + ", expected an object");
    if (unknown == Unknown::Refuse) {
        for (auto it = body.begin(); it != body.end(); ++it) {
            bool listed = std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.name == it.key(); });
            if (!listed) refuse_shape("unknown field `" + it.key() + "`");
        }
    }
    for (const auto& f : fields)
        if (f.required && !body.contains(std::string(f.name))) refuse_shape("missing field `" + std::string(f.name) + "`");
}

void refuse_query(std::string_view description) {
    throw Refusal(text(400, std::string(kQueryFailed) + ": " + std::string(description)));
}

}  // namespace kivo::http
