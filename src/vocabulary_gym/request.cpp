/*
 * Pulls two things out of JSON requests: a required list of strings, where a wrong shape is thrown
 * as an error that names the key, and the byte length of a message body, where a wrong shape
 * counts as 0.
 */
#include "vocabulary_gym/request.hpp"

#include "core/error.hpp"

namespace kivo::vocabulary_gym {

std::vector<std::string> strings(const Json& request, std::string_view key) {
    if (!request.is_object()) throw Error("missing " + std::string(key));
    auto it = request.find(key);
    if (it == request.end()) throw Error("missing " + std::string(key));
    auto refuse = [&] { return Error(std::string(key) + " must be a string array"); };
    if (!it->is_array()) throw refuse();
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const Json& element : *it) {
        if (!element.is_string()) throw refuse();
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::uint64_t input_bytes(const Json& selection_request) {
    static const Json::json_pointer content("/messages/1/content");
    if (!selection_request.contains(content)) return 0;
    const Json& message = selection_request.at(content);
    if (!message.is_string()) return 0;
    const auto& text = message.get_ref<const std::string&>();
    auto line_break = text.find('\n');
    // The break itself is not counted: "ab\ncde" has size 6 and its break at 2, giving 6 - 2 - 1 =
    // 3.
    return line_break == std::string::npos ? 0 : text.size() - line_break - 1;
}

}  // namespace kivo::vocabulary_gym
