#include <gtest/gtest.h>

#include <string>

#include "privacy/privacy.hpp"

namespace kivo::privacy {
namespace {

struct Case {
    const char* name;
    std::string input;
    std::string expected;  // equal to input: nothing is a secret
};

TEST(Redaction, TableOfCases) {
    const std::string pem =
        "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
        "KUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ==\n-----END RSA PRIVATE KEY-----";
    const Case cases[] = {
        {"empty", "", ""},
        {"plain prose stays", "Meet me at 10:30, the password is in the blue folder.",
         "Meet me at 10:30, the password is in the blue folder."},
        {"pem block over lines", "before\n" + pem + "\nafter", "before\n[redacted]\nafter"},
        {"two pem blocks keep the text between",
         "-----BEGIN PRIVATE KEY-----abc-----END PRIVATE KEY----- mid -----BEGIN EC PRIVATE KEY-----\nx\n"
         "-----END OPENSSH PRIVATE KEY-----",
         "[redacted] mid [redacted]"},
        {"pem block holding invalid utf-8", "-----BEGIN PRIVATE KEY-----\xff\xfe-----END PRIVATE KEY-----",
         "[redacted]"},
        {"pem header without end stays", "-----BEGIN PRIVATE KEY----- truncated",
         "-----BEGIN PRIVATE KEY----- truncated"},
        {"openai style token", "use sk-proj-abcdefghijklmnop1234 now", "use [redacted] now"},
        {"github token", "ghp_abcdefghijklmnopqrstuvwxyz0123456789", "[redacted]"},
        {"github fine-grained token", "x github_pat_11ABCDEFG0123456789_abcdefgh y", "x [redacted] y"},
        {"aws key id", "AKIAIOSFODNN7EXAMPLE", "[redacted]"},
        {"slack token", "xoxb-1234567890-abcdefghij", "[redacted]"},
        {"token glued to a word stays", "xsk-abcdefghijklmnop1234", "xsk-abcdefghijklmnop1234"},
        {"token too short stays", "sk-abcdefghijklmno", "sk-abcdefghijklmno"},
        {"bearer keeps header name", "Authorization: Bearer abcdefghijkl==", "Authorization: [redacted]"},
        {"bearer any case", "BEARER\tABCDEFGHIJKL.x", "[redacted]"},
        {"bearer with eleven characters stays", "Bearer abcdefghijk", "Bearer abcdefghijk"},
        {"bearer over a known token keeps the word", "Bearer sk-abcdefghijklmnop1234", "Bearer [redacted]"},
        {"labelled password upper case", "PASSWORD=abcdef", "[redacted]"},
        {"labelled password five characters stays", "PASSWORD=abcde", "PASSWORD=abcde"},
        {"quoted value keeps closing quote", "password: \"hunter22x\", next", "[redacted]\", next"},
        {"labelled api key", "my API-KEY = s3cr3tvalue;", "my [redacted];"},
        {"labelled token leaves one marker", "api_key=sk-abcdefghijklmnop1234", "[redacted]"},
        {"account number", "account number: 12345678", "[redacted]"},
        {"german iban in groups", "IBAN DE89 3704 0044 0532 0130 00 ok", "IBAN [redacted] ok"},
        {"british iban", "GB29 NWBK 6016 1331 9268 19", "[redacted]"},
        {"iban with double spaces stays", "DE89  3704  0044  0532  0130  00", "DE89  3704  0044  0532  0130  00"},
        {"iban of another country stays", "IT60 X054 2811 1010 0000 0123 456", "IT60 X054 2811 1010 0000 0123 456"},
        // Word boundaries and white space are Unicode-aware: é is a word
        // character, a no-break space is white space.
        {"no boundary after a letter with accent", "ébearer abcdefghijklmnop", "ébearer abcdefghijklmnop"},
        {"no-break space ends a value", "password=abc\u00a0defgh", "password=abc\u00a0defgh"},
        {"invalid utf-8 around a secret", "\xff password=secret1 \xfe", "\xff [redacted] \xfe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact(c.input), c.expected);
        EXPECT_EQ(contains_sensitive(c.input), c.input != c.expected);
    }
}

TEST(Redaction, PathologicalInputFinishesAndHoldsNothingBack) {
    // Thousands of key headers without an end marker make a lazy scan to the
    // end from each of them; the match limit must stop that.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "-----BEGIN PRIVATE KEY----- ";
    text += "password=hunter22x";
    EXPECT_TRUE(contains_sensitive(text));
    EXPECT_EQ(redact(text).find("hunter22x"), std::string::npos);
}

TEST(Redaction, JsonStringsAtAnyDepthKeysUntouched) {
    Json doc = {
        {"header", "Bearer abcdefghijklmnop"},
        {"count", 3},
        {"list", {"Bearer abcdefghijklmnop", true}},
        {"sk-abcdefghijklmnop1234", nullptr},
    };
    Json expected = {
        {"header", "[redacted]"},
        {"count", 3},
        {"list", {"[redacted]", true}},
        {"sk-abcdefghijklmnop1234", nullptr},
    };
    EXPECT_EQ(redact_json(doc), expected);
}

}  // namespace
}  // namespace kivo::privacy
