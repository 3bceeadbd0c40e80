#include "core/json_document.hpp"

#include "core/json.hpp"

namespace kivo {

namespace {

// Accepts every value and counts the open containers, so that a document
// nested deeper than the parses allow is refused here too. Returning false
// stops the reader.
class Validator {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(number_integer_t) { return true; }
    bool number_unsigned(number_unsigned_t) { return true; }
    bool number_float(number_float_t, const string_t&) { return true; }
    bool string(string_t&) { return true; }
    bool binary(binary_t&) { return true; }
    bool key(string_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool open() { return depth_++ < kMaxJsonDepth; }
    bool close() {
        --depth_;
        return true;
    }
    int depth_ = 0;
};

}  // namespace

bool is_json_document(std::string_view text) {
    Validator validator;
    return Json::sax_parse(text.begin(), text.end(), &validator);
}

}  // namespace kivo
