#include "core/json.hpp"

#include <limits>
#include <set>
#include <vector>

#include "core/error.hpp"

namespace kivo {

namespace {

struct DuplicateKey {
    std::string key;
};

// Tracks the member names of every open object; throws on a repeat.
template <class J>
typename J::parser_callback_t duplicate_guard(std::vector<std::set<std::string>>& open) {
    return [&open](int, typename J::parse_event_t event, J& parsed) {
        using E = typename J::parse_event_t;
        switch (event) {
            case E::object_start:
                open.emplace_back();
                break;
            case E::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case E::key: {
                auto key = parsed.template get<std::string>();
                if (!open.empty() && !open.back().insert(key).second) throw DuplicateKey{key};
                break;
            }
            default:
                break;
        }
        return true;
    };
}

template <class J>
J parse_impl(std::string_view text, DuplicateKeys duplicates) {
    try {
        if (duplicates == DuplicateKeys::KeepLast) return J::parse(text.begin(), text.end());
        std::vector<std::set<std::string>> open;
        return J::parse(text.begin(), text.end(), duplicate_guard<J>(open));
    } catch (const DuplicateKey& d) {
        throw Error("duplicate JSON key", {d.key});
    } catch (const nlohmann::json::exception& e) {
        throw Error("invalid JSON", {e.what()});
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

}  // namespace kivo
