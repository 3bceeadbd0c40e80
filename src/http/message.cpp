#include "http/message.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kivo::http {

namespace {

constexpr std::array<std::pair<Method, std::string_view>, 9> kMethodNames = {{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Delete, "DELETE"},
    {Method::Patch, "PATCH"},
    {Method::Options, "OPTIONS"},
    {Method::Trace, "TRACE"},
    {Method::Connect, "CONNECT"},
}};

}  // namespace

std::string_view method_name(Method method) {
    for (const auto& [m, name] : kMethodNames)
        if (m == method) return name;
    return "OTHER";
}

Method method_from(std::string_view name) {
    for (const auto& [m, known] : kMethodNames)
        if (known == name) return m;
    return Method::Other;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (h.name == name) return &h.value;
    return nullptr;
}

void Response::set_header(std::string_view name, std::string value) {
    std::erase_if(headers, [name](const Header& h) { return h.name == name; });
    headers.push_back({std::string(name), std::move(value)});
}

Response text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back({"content-type", std::string(kPlainText)});
    r.body = std::move(body);
    return r;
}

Response json(unsigned status, const Json& value) { return json_text(status, dump_compact(value)); }

Response json_text(unsigned status, std::string text) {
    Response r;
    r.status = status;
    r.headers.push_back({"content-type", "application/json"});
    r.body = std::move(text);
    return r;
}

Response json_owned(unsigned status, std::string_view text, std::shared_ptr<const void> owner) {
    auto r = json_text(status, std::string());
    r.static_body = text;
    r.owner = std::move(owner);
    return r;
}

Response empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response static_file(std::string_view bytes, std::string_view media_type) {
    Response r;
    r.headers.push_back({"content-type", std::string(media_type)});
    // A view of zero bytes still needs a non-null pointer to count as set.
    r.static_body = bytes.data() ? bytes : std::string_view("", 0);
    return r;
}

}  // namespace kivo::http
