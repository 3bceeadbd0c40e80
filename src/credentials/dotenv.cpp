/*
 * Turns dotenv text into name and value pairs in file order. `parse_dotenv` checks the encoding
 * once, cuts the text into lines and hands each one, with the assignments read before it and the
 * byte budget still left, to `parse_line`, which refuses stray breaks and NULs before a
 * `LineParser` walks the characters. Order matters, since expansion sees, besides the environment,
 * only the assignments above. An error abandons the whole text, so callers never get a partial
 * list.
 */
#include "credentials/dotenv.hpp"

#include <cstdlib>

#include "core/unicode.hpp"

namespace kivo::credentials {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool is_expansion_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Keeps a view of the line and a reference to the earlier assignments, so both must outlive it;
// `parse_line` uses it as a temporary for one call. `pos_` only moves forward, and each reader
// leaves it just past what it consumed.
class LineParser {
public:
    LineParser(std::string_view line, const std::vector<DotenvAssignment>& earlier, std::size_t budget)
        : s_(line), earlier_(earlier), budget_(budget) {}

    std::optional<DotenvAssignment> parse() {
        skip_space();
        if (at_end() || peek() == '#') return std::nullopt;
        // The prefix counts only when white space follows, so `export=1` assigns a variable named
        // `export`.
        if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && is_space(s_[pos_ + 6])) {
            pos_ += 6;
            skip_space();
        }
        DotenvAssignment out;
        out.name = parse_name();
        skip_space();
        if (at_end() || peek() != '=') fail("expected '=' after the name");
        ++pos_;
        // Blanks after `=` decide what a `#` means: `A= #x` is an empty value with a comment,
        // while `A=#x` has the value `#x`, since `unquoted` then finds `=` and not a blank before
        // the `#`.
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
    // The parser does not know its line number, so it throws 0 and `parse_dotenv` puts the real
    // one in.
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
        // The first quote found ends the value, so a backslash does not escape it: `'a\'` gives
        // `a\`.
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

    // Blanks are added as they come and the trailing ones cut at the end: for `a b` followed by
    // two blanks and a comment, `v` grows to 5 characters, `kept` stays at 3 and the result is `a
    // b`. An escaped character or an expansion moves `kept` even when it ends in a blank, so that
    // blank survives.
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
            // The braces must hold a bare name: `${A:-b}` is refused because `:` fails this check.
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
        // A variable that is set but empty still wins, so an earlier assignment of the same name
        // is not looked at.
        if (const char* env = std::getenv(name.c_str())) {
            append_expansion(v, env);
            return;
        }
        // Searched from the newest back, so of two assignments of one name the later counts.
        for (auto it = earlier_.rbegin(); it != earlier_.rend(); ++it) {
            if (it->name == name) {
                append_expansion(v, it->value);
                return;
            }
        }
    }

    // Lines like `A=$A$A` double a value each time: forty of them would ask
    // for a terabyte. The budget bounds what the whole text may expand to.
    void append_expansion(std::string& v, std::string_view text) {
        // The size test comes first so that the subtraction cannot wrap. With a budget of 10, 4
        // bytes in `v` and 7 to add, 4 is more than 3 and the line fails before anything is
        // copied.
        if (text.size() > budget_ || v.size() > budget_ - text.size()) fail("values too long after expansion");
        v += text;
    }

    std::string_view s_;
    const std::vector<DotenvAssignment>& earlier_;
    std::size_t budget_;
    std::size_t pos_ = 0;
};

// A line break ends a line in any of its three spellings: LF, CR LF, or a
// lone CR (files saved by old Mac editors), so that no value runs on into
// the next assignment.
std::size_t line_end(std::string_view text) { return text.find_first_of("\r\n"); }

std::optional<DotenvAssignment> parse_line(std::string_view line, const std::vector<DotenvAssignment>& earlier,
                                           std::size_t budget) {
    if (line_end(line) != std::string_view::npos) throw DotenvError(0, "line break inside a line");
    // No key, name or value holds a NUL: it would cut the key short wherever
    // it is handed on as C text.
    if (line.find('\0') != std::string_view::npos) throw DotenvError(0, "NUL byte");
    return LineParser(line, earlier, budget).parse();
}

}  // namespace

std::optional<DotenvAssignment> parse_dotenv_line(std::string_view line,
                                                  const std::vector<DotenvAssignment>& earlier) {
    return parse_line(line, earlier, kMaxDotenvExpandedBytes);
}

std::vector<DotenvAssignment> parse_dotenv(std::string_view text) {
    if (!unicode::is_valid_utf8(text)) throw DotenvError(0, "invalid UTF-8");
    std::vector<DotenvAssignment> out;
    std::size_t number = 0;
    std::size_t used = 0;  // bytes of the values read so far
    while (!text.empty()) {
        ++number;
        std::size_t end = line_end(text);
        std::string_view line = text.substr(0, end);
        std::size_t next = end;
        // CR LF is stepped over as one break, so it adds no empty line to the count: in
        // `A=1\r\nB=2` the break is at 3 and the next line starts at 5.
        if (end != std::string_view::npos) next = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
        text = next == std::string_view::npos ? std::string_view{} : text.substr(next);
        try {
            if (auto a = parse_line(line, out, kMaxDotenvExpandedBytes - used)) {
                // Expansions are bounded as they are added but plain characters are not, so the
                // finished value is measured too. This keeps `used` at or below the maximum and
                // the subtraction from wrapping.
                if (a->value.size() > kMaxDotenvExpandedBytes - used)
                    throw DotenvError(0, "values too long after expansion");
                used += a->value.size();
                out.push_back(std::move(*a));
            }
        } catch (const DotenvError& e) {
            throw DotenvError(number, e.what());
        }
    }
    return out;
}

}  // namespace kivo::credentials
