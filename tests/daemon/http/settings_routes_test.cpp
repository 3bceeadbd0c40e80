// The settings and provider-key routes over a real config directory: the
// revision rule, the external-edit check, the order of the refusals and what
// a save changes in the daemon.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "http/router.hpp"
#include "route_rig.hpp"
#include "store/store.hpp"
#include "support/support.hpp"

namespace kivo::daemon::testing {
namespace {

namespace fs = std::filesystem;
namespace routes = daemon::http;

constexpr const char* kStale =
    "Settings changed in another window or by an external editor. Your edits are preserved here; reload settings "
    "before applying them.";

struct SettingsRig : RouteRig {
    explicit SettingsRig(engine::EngineBody body = nullptr) : RouteRig(std::move(body)) {
        config::Settings::defaults().create(paths());
    }

    fs::path file() const { return paths().config_dir / "settings.json"; }
    std::string etag() { return *call(routes::settings_get(app())).header("etag"); }
    web::Response put(const Json& body, std::optional<std::string> if_match) {
        web::Headers headers;
        if (if_match) headers.push_back({"if-match", *if_match});
        return call(routes::settings_put(app(), headers, body));
    }
    Json document() { return body_of(call(routes::settings_get(app()))); }
};

Json with(Json document, const std::string& key, Json value) {
    document[key] = std::move(value);
    return document;
}

TEST(SettingsRoutes, GetAnswersTheDocumentInItsOrderWithARevision) {
    SettingsRig rig;
    auto first = rig.call(routes::settings_get(rig.app()));
    auto second = rig.call(routes::settings_get(rig.app()));
    EXPECT_EQ(first.status, 200u);
    ASSERT_TRUE(first.header("etag"));
    const std::string etag = *first.header("etag");
    EXPECT_EQ(etag.size(), 66u);
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(etag.back(), '"');
    EXPECT_EQ(*second.header("etag"), *first.header("etag"));
    EXPECT_EQ(first.body, config::Settings::defaults().to_canonical_text());
    EXPECT_TRUE(first.body.starts_with(R"({"onboarding_completed":)")) << first.body.substr(0, 40);

    auto defaults = rig.call(web::answered(routes::settings_defaults()));
    EXPECT_EQ(defaults.body, first.body);
    EXPECT_FALSE(defaults.header("etag"));
}

TEST(SettingsRoutes, RevisionRule) {
    SettingsRig rig;
    const std::string etag = rig.etag();
    auto changed = with(rig.document(), "retention_limit", 42);
    struct Case {
        std::optional<std::string> if_match;
        unsigned status;
    };
    const std::string bare = etag.substr(1, 64);
    for (const auto& c : std::vector<Case>{{std::nullopt, 428},
                                           {"*", 412},
                                           {bare, 412},
                                           {"W/" + etag, 412},
                                           {etag + " ", 412},
                                           {"\"\xc3\xa9\"", 428}}) {
        SCOPED_TRACE(c.if_match.value_or("<none>"));
        auto reply = rig.put(changed, c.if_match);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 428)
            EXPECT_EQ(body_of(reply), Json({{"error", "Refresh settings before saving (missing revision)"}}));
        else
            EXPECT_EQ(body_of(reply), Json({{"error", kStale}}));
    }
    EXPECT_TRUE(rig.sent().empty());

    auto saved = rig.put(changed, etag);
    ASSERT_EQ(saved.status, 200u) << saved.body;
    EXPECT_NE(*saved.header("etag"), etag);
    EXPECT_EQ(body_of(saved)["retention_limit"], 42);
    EXPECT_EQ(rig.etag(), *saved.header("etag"));
    EXPECT_EQ(Json::parse(test::read_file(rig.file()))["retention_limit"], 42);
    auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<envelope::SettingsSaved>(sent[0]));

    EXPECT_EQ(rig.put(changed, etag).status, 412u);
}

TEST(SettingsRoutes, RefusedDocumentsComeBeforeTheRevision) {
    SettingsRig rig;
    const std::string etag = rig.etag();
    auto document = rig.document();
    struct Case {
        Json body;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {Json::array(), "settings must be an object"},
             {with(document, "bogus", 1), "Unknown or retired setting"},
             {Json{{"bogus", 1}}, "Unknown or retired setting"},
         }) {
        SCOPED_TRACE(c.body.dump().substr(0, 40));
        for (auto if_match : {std::optional<std::string>(), std::optional<std::string>(etag)}) {
            auto reply = rig.put(c.body, if_match);
            EXPECT_EQ(reply.status, 400u);
            EXPECT_EQ(reply.body, Json({{"error", c.error}, {"ok", false}}).dump());
        }
    }
    auto wrong_type = rig.put(with(document, "retention_limit", "many"), etag);
    EXPECT_EQ(wrong_type.status, 400u);
    EXPECT_EQ(body_of(wrong_type)["ok"], false);

    // Underscore keys pass and are not kept; left-out keys are the defaults,
    // not the current values.
    auto moved = rig.put(with(document, "pre_roll_ms", 300), etag);
    ASSERT_EQ(moved.status, 200u) << moved.body;
    auto partial = rig.put(Json{{"_bogus", 1}, {"retention_limit", 7}}, *moved.header("etag"));
    ASSERT_EQ(partial.status, 200u) << partial.body;
    auto saved = body_of(partial);
    EXPECT_FALSE(saved.contains("_bogus"));
    EXPECT_EQ(saved["retention_limit"], 7);
    EXPECT_EQ(saved["pre_roll_ms"], config::Settings::defaults().pre_roll_ms);
}

TEST(SettingsRoutes, TheFileMustStillHoldTheSettingsInMemory) {
    SettingsRig rig;
    const std::string etag = rig.etag();
    auto changed = with(rig.document(), "retention_limit", 9);
    const std::string original = test::read_file(rig.file());

    // Reformatted, with the help text changed: the same settings.
    auto file = Json::parse(original);
    file["_notes"] = "my own notes";
    test::write_file(rig.file(), file.dump(8));
    EXPECT_EQ(rig.put(with(changed, "retention_limit", 8), etag).status, 200u);
    const std::string etag2 = rig.etag();
    const std::string current = test::read_file(rig.file());
    EXPECT_NE(current.find("my own notes"), std::string::npos) << "the file's underscore keys stay";

    struct Case {
        std::string name;
        std::function<void()> edit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"value changed by hand",
         [&] { test::write_file(rig.file(), with(Json::parse(current), "retention_limit", 3).dump(2)); },
         "settings.json was edited externally. Run kivo reload-config and refresh before saving"},
        {"deleted", [&] { fs::remove(rig.file()); }, "Could not read settings.json; restore it before saving"},
        {"not JSON", [&] { test::write_file(rig.file(), "{"); }, "settings.json is invalid; correct it before saving"},
        {"invalid value",
         [&] { test::write_file(rig.file(), with(Json::parse(current), "onboarding_step", 4).dump(2)); },
         "Onboarding step must be between 0 and 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.edit();
        const std::string before = fs::exists(rig.file()) ? test::read_file(rig.file()) : "";
        for (auto if_match : {std::optional<std::string>(), std::optional<std::string>(etag2)}) {
            auto reply = rig.put(changed, if_match);
            EXPECT_EQ(reply.status, 409u) << reply.body;
            if (!c.error.empty()) {
                EXPECT_EQ(body_of(reply), Json({{"error", c.error}}));
            }
            EXPECT_FALSE(body_of(reply).contains("ok"));
        }
        EXPECT_EQ(fs::exists(rig.file()) ? test::read_file(rig.file()) : "", before);
        EXPECT_EQ(rig.etag(), etag2);
    }
    EXPECT_TRUE(rig.sent().size() == 1u) << "only the one save told the engine";
}

TEST(SettingsRoutes, TwoSavesAtOnceDoNotBothWin) {
    SettingsRig rig;
    const std::string etag = rig.etag();
    auto document = rig.document();
    auto both = [&]() -> runtime::Awaitable<std::pair<web::Response, web::Response>> {
        runtime::TaskScope scope(rig.core.runtime.executor());
        web::Headers headers{{"if-match", etag}};
        auto a = scope.spawn(routes::settings_put(rig.app(), headers, with(document, "retention_limit", 11)));
        auto b = scope.spawn(routes::settings_put(rig.app(), headers, with(document, "retention_limit", 12)));
        auto ra = co_await a.join();
        auto rb = co_await b.join();
        co_await scope.close(std::chrono::seconds(10));
        co_return std::pair{std::move(ra), std::move(rb)};
    };
    auto [a, b] = rig.run(both());
    std::vector<unsigned> statuses{a.status, b.status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 412}));
    auto winner = a.status == 200 ? a : b;
    EXPECT_EQ(rig.etag(), *winner.header("etag"));
    EXPECT_EQ(Json::parse(test::read_file(rig.file()))["retention_limit"], body_of(winner)["retention_limit"]);
}

TEST(SettingsRoutes, ASavedRetentionLimitPrunesTheHistoryButKeepsFlags) {
    SettingsRig rig(engine::run);
    for (int i = 10; i < 22; ++i) {
        auto record = store::SessionRecord::create("s" + std::to_string(i), config::Settings::defaults(), Json::object());
        record.created_at = "2026-01-" + std::to_string(i) + "T10:00:00+00:00";
        record.status = "output_attempted";
        store::save_session_record(rig.paths(), record, std::nullopt, 100, false);
    }
    store::update_bookmark(rig.paths(), "s10", true, std::nullopt);
    store::update_bookmark(rig.paths(), "s11", true, std::nullopt);
    auto saved = rig.put(with(rig.document(), "retention_limit", 5), rig.etag());
    ASSERT_EQ(saved.status, 200u) << saved.body;
    std::vector<std::string> kept;
    EXPECT_TRUE(test::eventually([&] {
        kept.clear();
        for (const auto& row : store::list_records(rig.paths())) kept.push_back(row.id);
        std::sort(kept.begin(), kept.end());
        return kept == std::vector<std::string>{"s10", "s11", "s17", "s18", "s19", "s20", "s21"};
    })) << ::testing::PrintToString(kept);
}

// ---- provider keys

struct KeysRig : RouteRig {
    fs::path file() const { return paths().config_dir / "keys.env"; }
    web::Response get() { return call(routes::keys_get(app())); }
    web::Response put(const Json& body, std::optional<std::string> if_match) {
        web::Headers headers;
        if (if_match) headers.push_back({"if-match", *if_match});
        return call(routes::keys_put(app(), headers, body));
    }
};

TEST(KeysRoutes, SaveThroughTheRevisionAndUseAtOnce) {
    KeysRig rig;
    auto empty = rig.get();
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, R"({"soniox":null,"cerebras":null})");
    const std::string etag = *empty.header("etag");
    EXPECT_EQ(etag, "\"" + sha256_hex("") + "\"");

    auto unversioned = rig.put(Json{{"soniox", "abcdefgh12"}}, std::nullopt);
    EXPECT_EQ(unversioned.status, 428u);
    EXPECT_EQ(body_of(unversioned), Json({{"error", "Reload API keys before saving"}}));
    for (const std::string& bad : std::vector<std::string>{"abcdefg", "abcd efgh", std::string(4097, 'a')}) {
        auto reply = rig.put(Json{{"soniox", bad}}, etag);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(body_of(reply), Json({{"error", "API key format is invalid"}}));
    }
    auto third = rig.put(Json{{"soniox", "abcdefgh12"}, {"openai", "x"}}, std::nullopt);
    EXPECT_EQ(third.status, 422u) << third.body;
    EXPECT_FALSE(fs::exists(rig.file()));

    auto saved = rig.put(Json{{"soniox", "abcdefgh12"}}, etag);
    ASSERT_EQ(saved.status, 200u) << saved.body;
    EXPECT_EQ(saved.body, R"({"ok":true})");
    const std::string bytes = test::read_file(rig.file());
    EXPECT_EQ(bytes, "SONIOX_API_KEY=abcdefgh12\n");
    struct stat st {};
    ASSERT_EQ(::stat(rig.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*saved.header("etag"), "\"" + sha256_hex(bytes) + "\"");
    auto status = rig.run(status_snapshot(rig.app()));
    EXPECT_TRUE(status.keys.soniox);
    EXPECT_FALSE(status.keys.cerebras);
    EXPECT_EQ(rig.run(rig.app().keys_snapshot()).soniox, "abcdefgh12");
    EXPECT_TRUE(rig.sent().empty()) << "the route itself updates the daemon";

    auto stale = rig.put(Json{{"cerebras", "cerebras-key"}}, etag);
    EXPECT_EQ(stale.status, 400u);
    EXPECT_EQ(body_of(stale), Json({{"error", "API keys changed elsewhere. Reload before saving."}}));
    auto kept = rig.put(Json{{"soniox", nullptr}}, *saved.header("etag"));
    EXPECT_EQ(kept.status, 200u);
    EXPECT_EQ(test::read_file(rig.file()), bytes);
    EXPECT_EQ(rig.get().body, R"({"soniox":"abcdefgh12","cerebras":null})");
}

TEST(KeysRoutes, AKeyFileOthersCanReadIsNotRead) {
    KeysRig rig;
    test::write_file(rig.file(), "SONIOX_API_KEY=abcdefgh12\n");
    ::chmod(rig.file().c_str(), 0644);
    auto reply = rig.get();
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, R"({"error":"Could not read private key file"})");
    EXPECT_FALSE(reply.header("etag"));
}

TEST(KeysRoutes, AKeyOnlyInTheEnvironmentIsNotShown) {
    KeysRig rig;  // its home clears the provider variables first
    test::ScopedEnv soniox("SONIOX_API_KEY", "environment-key");
    EXPECT_EQ(rig.get().body, R"({"soniox":null,"cerebras":null})");
    auto saved = rig.put(Json{{"cerebras", "cerebras-key"}}, *rig.get().header("etag"));
    ASSERT_EQ(saved.status, 200u);
    auto status = rig.run(status_snapshot(rig.app()));
    EXPECT_TRUE(status.keys.soniox);
    EXPECT_TRUE(status.keys.cerebras);
}

}  // namespace
}  // namespace kivo::daemon::testing
