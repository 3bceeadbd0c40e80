#include "privacy/privacy.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace kivo::privacy {

namespace {

// 1: a private key block in its textual (PEM) encoding.
// 2: access tokens of well-known services by their fixed prefixes: OpenAI and
//    Anthropic (sk-, sk-proj-, sk-ant-), GitHub (ghp_, gho_, ghu_, ghs_, ghr_,
//    github_pat_), AWS access key ids (AKIA), Slack (xoxb-, xoxa-, xoxp-, xoxr-, xoxs-).
// 3: a bearer token.
// 4: a credential or account number given as a labelled value.
// 5: an IBAN of DE, GB, FR, NL, AT, CH or ES.
//
// Pattern 1 is "(?s)-----BEGIN (?:[A-Z]+ )?PRIVATE KEY-----.*?-----END (?:[A-Z]+ )?PRIVATE KEY-----".
// A backtracking engine scans from every unterminated header to the end of the
// text, which is quadratic; it is searched in two linear steps instead (the
// leftmost header, then the first end marker after it), which finds exactly
// the same matches and also spans bytes that are not valid UTF-8.
constexpr const char* kKeyEnd = "-----END (?:[A-Z]+ )?PRIVATE KEY-----";
constexpr std::array<const char*, 5> kSources = {
    "-----BEGIN (?:[A-Z]+ )?PRIVATE KEY-----",
    R"(\b(?:sk-(?:proj-|ant-)?[A-Za-z0-9_-]{16,}|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|AKIA[A-Z0-9]{16}|xox[baprs]-[A-Za-z0-9-]{16,})\b)",
    R"((?i)\bBearer[ \t]+[A-Za-z0-9._~+/-]{12,}=*)",
    R"((?i)\b(?:api[_ -]?key|access[_ -]?token|client[_ -]?secret|password|account[_ -]?number|iban)[ \t]*[:=][ \t]*["']?[^\s"',;]{6,})",
    R"(\b(?:DE[0-9]{2}(?: ?[0-9]){18}|GB[0-9]{2} ?[A-Z]{4}(?: ?[0-9]){14}|FR[0-9]{2}(?: ?[A-Z0-9]){23}|NL[0-9]{2} ?[A-Z]{4}(?: ?[0-9]){10}|AT[0-9]{2}(?: ?[0-9]){16}|CH[0-9]{2}(?: ?[A-Z0-9]){17}|ES[0-9]{2}(?: ?[0-9]){20})\b)",
};

// Bounds the work of one search so that no input can make matching run away;
// a search that hits it is treated as a match (see below).
constexpr std::uint32_t kMatchLimit = 50'000'000;

struct Pattern {
    pcre2_code* code = nullptr;
    pcre2_code* end_code = nullptr;  // the closing marker of a key block
    pcre2_match_context* context = nullptr;
};

pcre2_code* compile(const char* source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // MATCH_INVALID_UTF: arbitrary bytes can be searched safely; invalid
    // sequences simply never match.
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                               PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code) std::abort();  // constant patterns: cannot happen
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
    return code;
}

std::array<Pattern, 5> build() {
    std::array<Pattern, 5> list;
    for (std::size_t i = 0; i < kSources.size(); ++i) {
        auto* context = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(context, kMatchLimit);
        list[i] = Pattern{compile(kSources[i]), i == 0 ? compile(kKeyEnd) : nullptr, context};
    }
    return list;
}

const std::array<Pattern, 5>& patterns() {
    static const std::array<Pattern, 5> list = build();
    return list;
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};

pcre2_match_data* match_data() {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(1, nullptr));
    return data.get();
}

enum class Found { No, Yes, Failed };

Found search_one(const pcre2_code* code, pcre2_match_context* context, std::string_view text,
                 std::size_t start, std::size_t& begin, std::size_t& end) {
    auto* md = match_data();
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md, context);
    if (rc == PCRE2_ERROR_NOMATCH) return Found::No;
    if (rc < 0) return Found::Failed;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
    begin = ovector[0];
    end = ovector[1];
    return Found::Yes;
}

// Leftmost match of `p` in `text` at or after `start`.
Found search(const Pattern& p, std::string_view text, std::size_t start, std::size_t& begin, std::size_t& end) {
    Found found = search_one(p.code, p.context, text, start, begin, end);
    if (found != Found::Yes || !p.end_code) return found;
    // When the leftmost header has no end marker after it, no later one has.
    std::size_t end_begin = 0;
    return search_one(p.end_code, p.context, text, end, end_begin, end);
}

}  // namespace

bool contains_sensitive(std::string_view text) {
    for (const auto& p : patterns()) {
        std::size_t b = 0, e = 0;
        // A text that cannot be searched to its end is treated as holding a
        // secret: it is safer to hold it back than to let it through.
        if (search(p, text, 0, b, e) != Found::No) return true;
    }
    return false;
}

std::string redact(std::string_view input) {
    std::string current(input);
    for (const auto& p : patterns()) {
        std::string next;
        bool changed = false;
        std::size_t pos = 0;       // next search offset
        std::size_t copied = 0;    // text up to here is already in `next`
        while (pos <= current.size()) {
            std::size_t b = 0, e = 0;
            Found found = search(p, current, pos, b, e);
            if (found == Found::No) break;
            if (found == Found::Failed) {
                // Mask what could not be searched rather than keep a secret.
                next.append(current, copied, pos - copied);
                next += kRedacted;
                copied = current.size();
                changed = true;
                break;
            }
            next.append(current, copied, b - copied);
            next += kRedacted;
            copied = e;
            changed = true;
            pos = e > b ? e : e + 1;
        }
        if (changed) {
            if (copied < current.size()) next.append(current, copied, std::string::npos);
            current = std::move(next);
        }
    }
    return current;
}

Json redact_json(Json value) {
    if (value.is_string()) return redact(value.get_ref<const std::string&>());
    if (value.is_array() || value.is_object()) {
        for (auto& member : value) member = redact_json(std::move(member));
    }
    return value;
}

}  // namespace kivo::privacy
