// The composer routes over the real composer service, with the test playing
// the engine: the page's reads keep a shown draft alive, saves are refused
// in the composer's order, and send and close wait a bounded time for the
// engine's answer.

#include <gtest/gtest.h>

#include <string>

#include "composer/service.hpp"
#include "route_rig.hpp"

namespace kivo::daemon::testing {
namespace {

using namespace std::chrono_literals;
namespace routes = daemon::http;

struct ComposerRig : RouteRig {
    explicit ComposerRig(Limits limits = {}) : RouteRig(nullptr, limits) {
        app().composer.set_clock([this] { return now; });
        id = run(app().composer.begin("source", "Hello there", "0x1a", "Signal")).id;
    }
    void keys(bool cerebras, bool soniox) {
        run([](App app, bool c, bool s) -> runtime::Awaitable<void> {
            auto guard = co_await app.keys->write();
            guard->cerebras = c ? std::optional<std::string>("c-key") : std::nullopt;
            guard->soniox = s ? std::optional<std::string>("s-key") : std::nullopt;
        }(app(), cerebras, soniox));
    }
    web::Response update(Json body) { return call(routes::composer_update(app(), std::move(body))); }
    composer::ComposerState state() { return *run(app().composer.snapshot()); }

    runtime::TimePoint now = runtime::Clock::now();
    std::string id;
};

std::string error_of(const web::Response& r) { return body_of(r).value("error", "(none: " + r.body + ")"); }

TEST(ComposerRoutes, TheStateDocument) {
    ComposerRig rig;
    auto get = [&rig] { return rig.call(routes::composer_get(rig.app())); };
    auto document = get();
    EXPECT_EQ(document.status, 200u);
    EXPECT_EQ(document.body, R"({"busy":false,"correction_enabled":false,"draft":"Hello there","error":null,"id":")" +
                                 rig.id + R"(","revision":0,"source_id":"source","target_app":"Signal"})");
    struct Case {
        bool cerebras, soniox, setting, expected;
    };
    for (const auto& c : {Case{true, true, true, true}, Case{true, false, true, false}, Case{false, true, true, false},
                          Case{true, true, false, false}}) {
        rig.keys(c.cerebras, c.soniox);
        rig.run([](App app, bool on) -> runtime::Awaitable<void> {
            auto guard = co_await app.settings->write();
            guard->correction_enabled = on;
        }(rig.app(), c.setting));
        EXPECT_EQ(body_of(get())["correction_enabled"], c.expected) << c.cerebras << c.soniox << c.setting;
    }

    // A page that reads the draft keeps it alive: the window check closes
    // only a draft whose page and window both went quiet.
    rig.now += 10s;
    EXPECT_EQ(rig.run(rig.app().composer.stale_id(3s)), rig.id);
    get();
    EXPECT_EQ(rig.run(rig.app().composer.stale_id(3s)), std::nullopt);

    rig.run(rig.app().composer.close(rig.id));
    EXPECT_EQ(get().body, "null");
}

TEST(ComposerRoutes, SavingTheDraft) {
    ComposerRig rig;
    auto save = [&rig](Json revision, std::string draft, std::string id = "") {
        Json body{{"id", id.empty() ? rig.id : id}, {"revision", std::move(revision)}, {"draft", std::move(draft)}};
        return rig.update(std::move(body));
    };
    const std::string conflict = composer::kRevisionConflict;
    struct Case {
        const char* name;
        std::function<web::Response()> request;
        unsigned status;
        std::string error;
    };
    const Case cases[] = {
        {"revision null", [&] { return save(nullptr, "x"); }, 400, "Refresh the composer before saving (missing revision)"},
        {"no revision", [&] { return rig.update({{"id", rig.id}, {"draft", "x"}}); }, 400,
         "Refresh the composer before saving (missing revision)"},
        {"another id", [&] { return save(0, "x", "other"); }, 400, "composer is no longer active"},
        {"a stale revision", [&] { return save(7, "x"); }, 409, conflict},
        {"20,001 characters", [&] { return save(0, std::string(20'001, 'a')); }, 400, "The message is too long"},
    };
    for (const auto& c : cases) {
        auto r = c.request();
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(error_of(r), c.error) << c.name;
        EXPECT_EQ(rig.state().draft, "Hello there") << c.name << ": the draft is kept";
        EXPECT_EQ(rig.state().revision, 0u) << c.name;
    }
    for (const auto& bad : {Json{{"revision", 0}}, Json{{"id", rig.id}, {"revision", 0}, {"draft", nullptr}},
                            Json{{"id", rig.id}, {"revision", -1}}})
        EXPECT_EQ(rig.update(bad).status, 422u) << bad;

    rig.run(rig.app().composer.set_error(rig.id, "Refinement failed"));
    rig.run(rig.app().composer.set_busy(rig.id, true));
    auto saved = save(0, std::string(20'000, 'a'));
    EXPECT_EQ(saved.status, 200u) << "a busy draft is saved all the same";
    EXPECT_EQ(body_of(saved)["revision"], 1);
    EXPECT_EQ(body_of(saved)["error"], nullptr);
    EXPECT_TRUE(body_of(saved).contains("correction_enabled"));
    auto emptied = save(1, "", rig.id);
    EXPECT_EQ(body_of(emptied)["draft"], "");
    EXPECT_EQ(body_of(emptied)["revision"], 2);

    rig.run(rig.app().composer.set_busy(rig.id, false));
    rig.run(rig.app().composer.begin_send(rig.id, 2, "Ready"));
    EXPECT_EQ(error_of(save(3, "late")), composer::kBeingInserted) << "even with the current revision";
}

TEST(ComposerRoutes, SendAndCloseGoThroughTheEngine) {
    ComposerRig rig(Limits{.engine_reply = 300ms});
    auto send = [&rig](Json revision) {
        return routes::composer_send(rig.app(), Json{{"id", rig.id}, {"revision", std::move(revision)}, {"draft", "Hi"}});
    };
    EXPECT_EQ(error_of(rig.call(send(nullptr))), "Refresh the composer before inserting (missing revision)");
    EXPECT_TRUE(rig.sent().empty());

    auto offered = rig.with_engine(send(4), [](Envelope message) {
        auto& m = std::get<envelope::ComposerSend>(message);
        EXPECT_EQ(m.draft, "Hi");
        EXPECT_EQ(m.revision, 4u);
        m.reply.send(Json{{"conflict", true}, {"error", composer::kRevisionConflict}, {"ok", false}});
    });
    EXPECT_EQ(offered.status, 409u);
    EXPECT_EQ(body_of(offered)["conflict"], true);

    auto other = rig.with_engine(send(0), [](Envelope message) {
        std::get<envelope::ComposerSend>(message).reply.send(
            Json{{"conflict", false}, {"error", "composer is no longer active"}, {"ok", false}});
    });
    EXPECT_EQ(other.status, 200u);
    EXPECT_EQ(other.body, R"({"conflict":false,"error":"composer is no longer active","ok":false})");

    EXPECT_EQ(rig.call(routes::composer_close(rig.app(), Json{{"id", rig.id}, {"revision", "x"}})).status, 422u)
        << "a revision of the wrong type is refused even where it is unused";
    auto closed = rig.with_engine(routes::composer_close(rig.app(), Json{{"id", rig.id}, {"revision", 99}}),
                                  [](Envelope message) {
                                      std::get<envelope::ComposerClose>(message).reply.send(Json{{"ok", true}});
                                  });
    EXPECT_EQ(closed.status, 200u) << "no revision is checked";
    EXPECT_EQ(closed.body, R"({"ok":true})");

    const std::string timed_out = "The composer request timed out; check the destination before retrying";
    auto dropped = rig.with_engine(routes::composer_close(rig.app(), Json{{"id", rig.id}}), [](Envelope) {});
    EXPECT_EQ(dropped.status, 504u);
    EXPECT_EQ(error_of(dropped), timed_out);
    auto silent = rig.call(send(0));
    EXPECT_EQ(silent.status, 504u) << "the engine took the message and never answered";
    EXPECT_EQ(error_of(silent), timed_out);
    rig.sent();

    // A full or closed engine channel answers at once.
    for (std::size_t i = 0; i < kEngineChannelCapacity; ++i)
        ASSERT_FALSE(rig.app().tx.send_or_refusal(Envelope(envelope::SettingsSaved{})));
    EXPECT_EQ(rig.call(send(0)).status, 503u);
    EXPECT_EQ(error_of(rig.call(routes::composer_close(rig.app(), Json{{"id", rig.id}}))),
              "Service busy or stopped; try again");
    rig.core.channel.second.close();
    EXPECT_EQ(rig.call(send(0)).status, 503u);
}

}  // namespace
}  // namespace kivo::daemon::testing
