// The embedded file table generated from the browser bundle: the page names
// the table's script and stylesheet, the script names its wordmark, and each
// is served with its own media type.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "daemon/assets/assets.hpp"

namespace kivo::daemon::assets {
namespace {

std::string named(std::string_view text, const std::regex& pattern) {
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(text.begin(), text.end(), match, pattern)) return "";
    return match[1].str();
}

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

TEST(EmbeddedFiles, ThePageNamesTheTablesFiles) {
    auto page = get("index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->media_type, "text/html; charset=utf-8");
    const std::string script = named(page->bytes, std::regex(R"(<script type="module" src="/(assets/index-[A-Za-z0-9_-]+\.js)\")"));
    const std::string style = named(page->bytes, std::regex(R"(<link rel="stylesheet" href="/(assets/index-[A-Za-z0-9_-]+\.css)\")"));
    ASSERT_FALSE(script.empty()) << page->bytes;
    ASSERT_FALSE(style.empty()) << page->bytes;

    struct Case {
        std::string path;
        std::string_view media_type;
    };
    auto script_file = get(script);
    ASSERT_TRUE(script_file);
    const std::string wordmark = named(script_file->bytes, std::regex(R"(/(assets/kivo-wordmark-[A-Za-z0-9_-]+\.png))"));
    ASSERT_FALSE(wordmark.empty());
    for (const auto& c : {Case{script, "text/javascript; charset=utf-8"}, Case{style, "text/css; charset=utf-8"},
                          Case{wordmark, "image/png"}, Case{"favicon.svg", "image/svg+xml"}}) {
        auto file = get(c.path);
        ASSERT_TRUE(file) << c.path;
        EXPECT_EQ(file->media_type, c.media_type) << c.path;
        EXPECT_FALSE(file->bytes.empty()) << c.path;
    }
    auto png = get(wordmark)->bytes;
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Three times the header's 40 px, no larger.
    EXPECT_EQ(big_endian(png, 16), 300u);
    EXPECT_EQ(big_endian(png, 20), 120u);
    // Exact lookup only.
    EXPECT_FALSE(get("/index.html"));
    EXPECT_FALSE(get("./index.html"));
    EXPECT_FALSE(get("assets//" + script.substr(7)));
}

}  // namespace
}  // namespace kivo::daemon::assets
