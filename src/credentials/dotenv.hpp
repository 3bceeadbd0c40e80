#pragma once
// A small dotenv reader for the key file.
//
// One assignment per line: `[export] NAME=value`. Blank lines and lines whose
// first non-blank character is `#` are ignored. Values may be
//   - unquoted: white space around the value is dropped, ` #` starts a comment,
//     `\x` stands for x, `$NAME` and `${NAME}` expand;
//   - single-quoted: taken literally;
//   - double-quoted: `\n`, `\r`, `\t`, `\\`, `\"`, `\'` and `\$` escapes, and
//     `$NAME` / `${NAME}` expansion.
// Expansion looks at the environment first, then at earlier assignments of the
// same text; an unknown name expands to nothing. A quoted value must close on
// its own line, and only white space or a comment may follow it. Lines end at
// LF, CR LF or a lone CR; a NUL byte anywhere is refused.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::credentials {

// What the values of one text may add up to once expanded (a key file holds
// at most 64 KiB); more fails as bad syntax.
inline constexpr std::size_t kMaxDotenvExpandedBytes = 1024 * 1024;

struct DotenvAssignment {
    std::string name;
    std::string value;
};

class DotenvError : public std::runtime_error {
public:
    DotenvError(std::size_t line, const std::string& what)
        : std::runtime_error(what), line_(line) {}
    std::size_t line() const noexcept { return line_; }

private:
    std::size_t line_;  // 1-based
};

// Parses one line (without its line break). nullopt for a blank or comment
// line. Throws DotenvError on bad syntax. `earlier` holds the assignments
// already read, for expansion.
std::optional<DotenvAssignment> parse_dotenv_line(std::string_view line,
                                                  const std::vector<DotenvAssignment>& earlier = {});

// Parses a whole text, in file order. Throws DotenvError on invalid UTF-8 or
// the first line with bad syntax.
std::vector<DotenvAssignment> parse_dotenv(std::string_view text);

}  // namespace kivo::credentials
