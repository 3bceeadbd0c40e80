#include "credentials/dotenv.hpp"

#include <cstdlib>

#include "core/unicode.hpp"

namespace kivo::credentials {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool is_expansion_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

class LineParser {
public:
    LineParser(std::string_view line, const std::vector<DotenvAssignment>& earlier)
        : s_(line), earlier_(earlier) {}

    std::optional<DotenvAssignment> parse() {
        skip_space();
        if (at_end() || peek() == '#') return std::nullopt;
        if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && is_space(s_[pos_ + 6])) {
            pos_ += 6;
            skip_space();
        }
        DotenvAssignment out;
        out.name = parse_name();
        skip_space();
        if (at_end() || peek() != '=') fail("expected '=' after the name");
        ++pos_;
        bool spaced = skip_space();
        if (at_end()) return out;
        char c = peek();
        if (c == '\'') {
            out.value = single_quoted();
        } else if (c == '"') {
            out.value = double_quoted();
        } else if (c == '#' && spaced) {
            return out;  // `NAME= # note`: an empty value and a comment
        } else {
            out.value = unquoted();
            return out;
        }
        skip_space();
        if (!at_end() && peek() != '#') fail("unexpected text after a quoted value");
        return out;
    }

private:
    [[noreturn]] void fail(const std::string& what) { throw DotenvError(0, what); }
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    bool skip_space() {
        std::size_t start = pos_;
        while (!at_end() && is_space(peek())) ++pos_;
        return pos_ != start;
    }

    std::string parse_name() {
        if (at_end() || !is_name_start(peek())) fail("invalid variable name");
        std::size_t start = pos_;
        while (!at_end() && is_name_char(peek())) ++pos_;
        return std::string(s_.substr(start, pos_ - start));
    }

    std::string single_quoted() {
        ++pos_;
        std::size_t end = s_.find('\'', pos_);
        if (end == std::string_view::npos) fail("unterminated single-quoted value");
        std::string v(s_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return v;
    }

    std::string double_quoted() {
        ++pos_;
        std::string v;
        while (true) {
            if (at_end()) fail("unterminated double-quoted value");
            char c = s_[pos_++];
            if (c == '"') return v;
            if (c == '\\') {
                if (at_end()) fail("unterminated double-quoted value");
                char e = s_[pos_++];
                switch (e) {
                    case 'n': v += '\n'; break;
                    case 'r': v += '\r'; break;
                    case 't': v += '\t'; break;
                    case '\\': case '"': case '\'': case '$': v += e; break;
                    default: fail("invalid escape sequence");
                }
            } else if (c == '$') {
                expand(v);
            } else {
                v += c;
            }
        }
    }

    std::string unquoted() {
        std::string v;
        std::size_t kept = 0;  // length of v up to its last non-blank character
        while (!at_end()) {
            char c = s_[pos_];
            if (c == '#' && pos_ > 0 && is_space(s_[pos_ - 1])) break;
            ++pos_;
            if (c == '\'' || c == '"') fail("quote inside an unquoted value");
            if (c == '\\') {
                if (at_end()) fail("trailing backslash");
                v += s_[pos_++];
                kept = v.size();
            } else if (c == '$') {
                expand(v);
                kept = v.size();
            } else {
                v += c;
                if (!is_space(c)) kept = v.size();
            }
        }
        v.resize(kept);
        return v;
    }

    // Called just after a `$`.
    void expand(std::string& v) {
        std::string name;
        if (!at_end() && peek() == '{') {
            std::size_t end = s_.find('}', pos_ + 1);
            if (end == std::string_view::npos) fail("unterminated ${ expansion");
            name = std::string(s_.substr(pos_ + 1, end - pos_ - 1));
            if (name.empty() || !is_name_start(name[0])) fail("invalid name in ${ expansion");
            for (char ch : name)
                if (!is_expansion_char(ch)) fail("invalid name in ${ expansion");
            pos_ = end + 1;
        } else if (!at_end() && is_name_start(peek())) {
            std::size_t start = pos_;
            while (!at_end() && is_expansion_char(peek())) ++pos_;
            name = std::string(s_.substr(start, pos_ - start));
        } else {
            v += '$';
            return;
        }
        if (const char* env = std::getenv(name.c_str())) {
            v += env;
            return;
        }
        for (auto it = earlier_.rbegin(); it != earlier_.rend(); ++it) {
            if (it->name == name) {
                v += it->value;
                return;
            }
        }
    }

    std::string_view s_;
    const std::vector<DotenvAssignment>& earlier_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<DotenvAssignment> parse_dotenv_line(std::string_view line,
                                                  const std::vector<DotenvAssignment>& earlier) {
    if (line.find('\n') != std::string_view::npos) throw DotenvError(0, "line break inside a line");
    return LineParser(line, earlier).parse();
}

std::vector<DotenvAssignment> parse_dotenv(std::string_view text) {
    if (!unicode::is_valid_utf8(text)) throw DotenvError(0, "invalid UTF-8");
    std::vector<DotenvAssignment> out;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        try {
            if (auto a = parse_dotenv_line(line, out)) out.push_back(std::move(*a));
        } catch (const DotenvError& e) {
            throw DotenvError(number, e.what());
        }
    }
    return out;
}

}  // namespace kivo::credentials
