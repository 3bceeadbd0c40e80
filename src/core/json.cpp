#include "core/json.hpp"

#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include "core/error.hpp"

namespace kivo {

namespace {

struct DuplicateKey {
    std::string key;
};

struct TooDeep {};

// The library's text without its "[json.exception.parse_error.101] " tag.
std::string parser_text(const nlohmann::json::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        if (auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

// The library's parser keeps its own stack on the heap; the depth check in
// the callback stops it before the value it builds gets deeper than the cap.
// `watch` sees every event with the number of containers around it.
template <class J, class Watch>
J parse_guarded(std::string_view text, Watch&& watch) {
    using E = typename J::parse_event_t;
    auto callback = [&watch](int depth, E event, J& parsed) {
        if ((event == E::object_start || event == E::array_start) && depth >= kMaxJsonDepth) throw TooDeep{};
        watch(depth, event, parsed);
        return true;
    };
    try {
        return J::parse(text.begin(), text.end(), callback);
    } catch (const TooDeep&) {
        throw Error("invalid JSON", {"nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"});
    } catch (const nlohmann::json::exception& e) {
        throw Error("invalid JSON", {parser_text(e)});
    }
}

template <class J>
J parse_impl(std::string_view text, DuplicateKeys duplicates) {
    using E = typename J::parse_event_t;
    if (duplicates == DuplicateKeys::KeepLast) return parse_guarded<J>(text, [](int, E, J&) {});
    // The member names of every open object, innermost last.
    std::vector<std::set<std::string>> open;
    auto refuse_repeats = [&open](int, E event, J& parsed) {
        if (event == E::object_start) open.emplace_back();
        if (event == E::object_end && !open.empty()) open.pop_back();
        if (event == E::key && !open.empty() &&
            !open.back().insert(parsed.template get_ref<const std::string&>()).second)
            throw DuplicateKey{parsed.template get<std::string>()};
    };
    try {
        return parse_guarded<J>(text, refuse_repeats);
    } catch (const DuplicateKey& d) {
        throw Error("duplicate JSON key", {d.key});
    }
}

template <class J>
std::optional<std::uint64_t> to_u64(const J& value) {
    if (value.is_number_unsigned()) return value.template get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto v = value.template get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

}  // namespace

Json parse_json(std::string_view text, DuplicateKeys duplicates) {
    return parse_impl<Json>(text, duplicates);
}

Json parse_json_checked(std::string_view text, const JsonKeyCheck& check) {
    return parse_guarded<Json>(text, [&check](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && check) check(depth, parsed.get_ref<const std::string&>());
    });
}

OrderedJson parse_ordered_json(std::string_view text, DuplicateKeys duplicates) {
    return parse_impl<OrderedJson>(text, duplicates);
}

std::optional<Json> try_parse_json(std::string_view text, DuplicateKeys duplicates) {
    try {
        return parse_json(text, duplicates);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump_compact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}
std::string dump_pretty(const OrderedJson& value) {
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<std::uint64_t> json_to_u64(const Json& value) { return to_u64(value); }
std::optional<std::uint64_t> json_to_u64(const OrderedJson& value) { return to_u64(value); }

std::optional<std::int64_t> json_to_i64(const Json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint32_t> json_to_u32(const Json& value) {
    auto v = to_u64(value);
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint8_t> json_to_u8(const Json& value) {
    auto v = to_u64(value);
    if (!v || *v > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
                out += escaped;
            }
        }
    }
    out.append(text, plain, text.size() - plain);
    out += '"';
}

}  // namespace kivo
