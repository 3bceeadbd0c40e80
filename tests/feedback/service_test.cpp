// The voice draft and its takeover, and the feedback key: what a key file
// may hold, and one key made however many sends find none.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/paths.hpp"
#include "core/error.hpp"
#include "feedback/service.hpp"
#include "runtime/task.hpp"
#include "support/support.hpp"
#include "support/test_runtime.hpp"

namespace kivo::feedback {
namespace {

namespace fs = std::filesystem;
using test::message_of;

runtime::Runtime& rt() { return test::shared_runtime<2>(); }

bool is_lower_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(FeedbackService, DraftRevisionsAndTakeover) {
    test::TempHome home;
    Service service(home.config_dir(), std::make_shared<SharedState>());
    EXPECT_EQ(rt().block_on(service.snapshot()), State{});

    rt().block_on(service.draft("first"));
    auto first = rt().block_on(service.snapshot());
    EXPECT_EQ(first.draft, "first");
    ASSERT_EQ(first.revision.size(), 36u);
    EXPECT_EQ(first.revision[14], '4') << "a version-4 UUID";

    rt().block_on(service.draft("second"));
    auto second = rt().block_on(service.snapshot());
    EXPECT_EQ(second.draft, "second") << "an untaken draft is replaced";
    EXPECT_NE(second.revision, first.revision);

    // An older revision, or one that differs only in case, leaves the newer draft.
    std::string upper = second.revision;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& other : {first.revision, upper, std::string()}) {
        rt().block_on(service.acknowledge(other));
        EXPECT_EQ(rt().block_on(service.snapshot()), second) << other;
    }
    rt().block_on(service.acknowledge(second.revision));
    EXPECT_EQ(rt().block_on(service.snapshot()), (State{"", second.revision}));
}

TEST(FeedbackService, WhatAKeyFileMayHold) {
    test::TempHome home;
    auto dir = home.config_dir();
    config::ensure_private_dir(dir);
    const auto file = dir / kKeyFile;
    const std::string lower(64, 'a');
    const std::string upper = std::string(32, 'F') + std::string(32, '0');
    struct Case {
        const char* name;
        std::function<void()> place;
        std::optional<std::string> key;
        std::string error;
    };
    const Case cases[] = {
        {"missing", [] {}, std::nullopt, ""},
        {"64 lower-case digits", [&] { test::write_file(file, lower); }, lower, ""},
        {"upper case stays as it is", [&] { test::write_file(file, upper); }, upper, ""},
        {"a line end after the digits", [&] { test::write_file(file, lower + "\n"); }, std::nullopt, kKeyInvalid},
        {"63 digits", [&] { test::write_file(file, lower.substr(1)); }, std::nullopt, kKeyInvalid},
        {"a large file", [&] { test::write_file(file, std::string(1 << 20, 'a')); }, std::nullopt, kKeyInvalid},
        {"not hexadecimal", [&] { test::write_file(file, std::string(63, 'a') + "g"); }, std::nullopt, kKeyInvalid},
        {"empty", [&] { test::write_file(file, ""); }, std::nullopt, kKeyInvalid},
        {"not UTF-8", [&] { test::write_file(file, std::string(63, 'a') + "\xff"); }, std::nullopt, kKeyUnreadable},
        {"a directory", [&] { fs::create_directory(file); }, std::nullopt, kKeyUnreadable},
        {"a FIFO, never waited on", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::nullopt, kKeyUnreadable},
        {"a dangling link", [&] { fs::create_symlink(dir / "elsewhere", file); }, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        c.place();
        std::optional<std::string> key;
        EXPECT_EQ(message_of([&] { key = read_key(dir); }), c.error.empty() ? "(no error)" : c.error);
        EXPECT_EQ(key, c.key);
    }
}

TEST(FeedbackService, OneKeyForSendsThatStartTogether) {
    test::TempHome home;
    Service service(home.config_dir(), std::make_shared<SharedState>());
    EXPECT_EQ(rt().block_on(service.key(false)), std::nullopt);
    EXPECT_FALSE(fs::exists(home.config_dir() / kKeyFile)) << "reading never creates a key";

    auto both = [](Service s) -> runtime::Awaitable<std::pair<std::string, std::string>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto first = runtime::spawn(ex, s.key(true));
        auto second = runtime::spawn(ex, s.key(true));
        auto a = co_await first.join();
        auto b = co_await second.join();
        co_return std::pair{a.value_or(""), b.value_or("")};
    };
    auto [a, b] = rt().block_on(both(service));
    EXPECT_EQ(a, b);
    ASSERT_EQ(a.size(), 64u);
    EXPECT_TRUE(is_lower_hex(a)) << a;
    EXPECT_EQ(test::read_file(home.config_dir() / kKeyFile), a);
    EXPECT_EQ(test::file_mode(home.config_dir() / kKeyFile), 0600u);
    EXPECT_EQ(rt().block_on(service.key(true)), a) << "once written, the key stays";

    auto made = new_key();
    EXPECT_EQ(made.size(), 64u);
    EXPECT_TRUE(is_lower_hex(made));
    EXPECT_NE(made, new_key());
}

}  // namespace
}  // namespace kivo::feedback
