#include "provider_http/provider_http.hpp"

namespace kivo::provider_http {

std::string key_check_label(std::string_view provider) { return std::string(provider) + " key check"; }

Json chat_body(const ChatBody& body) {
    Json out = Json::object();
    out["max_tokens"] = body.max_tokens;
    out["messages"] = Json::array({
        Json{{"content", body.system}, {"role", "system"}},
        Json{{"content", body.user}, {"role", "user"}},
    });
    out["model"] = body.model;
    out["reasoning_effort"] = body.reasoning_effort;
    if (body.json_object) out["response_format"] = Json{{"type", "json_object"}};
    out["stream"] = false;
    out["temperature"] = body.temperature;
    if (body.top_p) out["top_p"] = *body.top_p;
    return out;
}

Request chat_request(std::string endpoint, std::string key, const Json& body,
                     std::optional<runtime::Duration> timeout, std::string_view user_agent) {
    Request request;
    request.method = Method::Post;
    request.url = std::move(endpoint);
    request.bearer = std::move(key);
    request.content_type = "application/json";
    request.user_agent = std::string(user_agent);
    request.body = dump_compact(body);
    request.timeout = timeout;
    return request;
}

}  // namespace kivo::provider_http
