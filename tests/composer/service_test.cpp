// The composer's one draft: revisions, the busy and delivering marks, the
// order of refusals, and its instants on a clock the tests step by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "composer/service.hpp"
#include "support/support.hpp"
#include "support/test_runtime.hpp"

namespace kivo::composer {
namespace {

using namespace std::chrono_literals;

struct Drafts {
    Drafts() {
        service.set_clock([this] { return now; });
    }

    template <class T>
    T on(runtime::Awaitable<T> step) {
        return test::shared_runtime<1>().block_on(std::move(step));
    }
    // The refusal of `step`, "(no error)" when it succeeds; a conflict shows
    // as "conflict" so that its type is checked, not only its text.
    template <class T>
    std::string refusal(runtime::Awaitable<T> step) {
        try {
            on(std::move(step));
        } catch (const RevisionConflict&) {
            return "conflict";
        } catch (const Error& e) {
            return e.message();
        }
        return "(no error)";
    }
    ComposerState state() { return on(service.snapshot()).value(); }
    ComposerState begin(std::string draft = "Hello") { return on(service.begin("dictation-1", draft, "0x1a", "Zentmail")); }

    runtime::TimePoint now = runtime::Clock::now();
    ComposerService service;
};

TEST(ComposerDraft, BeginsAtRevisionZeroTrimmedAndReplacesAnyOther) {
    Drafts d;
    auto first = d.begin("  See you at noon.\n");
    EXPECT_TRUE(std::regex_match(first.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first.id;
    EXPECT_EQ(first, (ComposerState{first.id, "dictation-1", "See you at noon.", "Zentmail", std::nullopt, 0, false}));
    EXPECT_EQ(first.to_json().dump(),
              R"({"busy":false,"draft":"See you at noon.","error":null,"id":")" + first.id +
                  R"(","revision":0,"source_id":"dictation-1","target_app":"Zentmail"})");

    // Even a draft being delivered is replaced; its id is then unknown everywhere.
    d.on(d.service.begin_send(first.id, 0, "See you at noon."));
    auto second = d.begin("Other");
    EXPECT_NE(second.id, first.id);
    EXPECT_EQ(d.state(), second);
    const std::string gone = kNoLongerActive;
    EXPECT_EQ(d.refusal(d.service.append(first.id, "x")), gone);
    EXPECT_EQ(d.refusal(d.service.append_revision(first.id, 0, "x")), gone);
    EXPECT_EQ(d.refusal(d.service.replace(first.id, 0, "x")), gone);
    EXPECT_EQ(d.refusal(d.service.begin_send(first.id, 0, "x")), gone);
    EXPECT_EQ(d.refusal(d.service.close(first.id)), gone);
    d.on(d.service.note_opened(first.id));
    d.on(d.service.set_busy(first.id, true));
    d.on(d.service.set_error(first.id, "wrong"));
    d.on(d.service.finish_send(first.id));
    EXPECT_EQ(d.state(), second);
}

TEST(ComposerDraft, AppendAddsOneSpaceAndCountsARevision) {
    struct Case {
        const char* draft;
        const char* text;
        const char* stored;
    } cases[] = {
        {"Hello  ", "world", "Hello world"},
        {"", "world", "world"},
        {"Hi\n", "  there \n", "Hi there"},
        {"   ", "Hi", "Hi"},
    };
    for (const auto& c : cases) {
        Drafts d;
        auto id = d.begin(c.draft).id;
        auto stored = d.on(d.service.append(id, c.text));
        EXPECT_EQ(stored.draft, c.stored) << c.draft;
        EXPECT_EQ(stored.revision, 1u);
        EXPECT_EQ(d.state(), stored);
    }

    Drafts d;
    EXPECT_EQ(d.refusal(d.service.append("nobody", " \n ")), kTextEmpty) << "before the session is looked at";
    EXPECT_EQ(d.refusal(d.service.append("nobody", "x")), kNoLongerActive);
    auto id = d.begin().id;
    EXPECT_EQ(d.refusal(d.service.append(id, "  ")), kTextEmpty);
    EXPECT_EQ(d.state().revision, 0u);
}

TEST(ComposerDraft, RevisionsGuardEveryModelOrPageWrite) {
    Drafts d;
    auto id = d.begin("Hello").id;
    d.on(d.service.set_error(id, "Could not interpret that"));
    auto replaced = d.on(d.service.replace(id, 0, "  Hello there  "));
    EXPECT_EQ(replaced.draft, "  Hello there  ") << "stored as given";
    EXPECT_EQ(replaced.revision, 1u);
    EXPECT_EQ(replaced.error, std::nullopt) << "a stored draft clears the error";

    for (int i = 0; i < 3; ++i) d.on(d.service.replace(id, replaced.revision + i, "v" + std::to_string(i)));
    auto before = d.state();
    ASSERT_EQ(before.revision, 4u);
    EXPECT_EQ(d.refusal(d.service.replace(id, 3, "stale")), "conflict");
    EXPECT_EQ(d.refusal(d.service.append_revision(id, 3, "stale")), "conflict");
    EXPECT_EQ(std::string(RevisionConflict().what()), kRevisionConflict);
    EXPECT_EQ(d.state(), before);

    // An addition on the current revision; an empty one still counts.
    EXPECT_EQ(d.on(d.service.append_revision(id, 4, "  and more ")).draft, "v2 and more");
    auto empty = d.on(d.service.append_revision(id, 5, "   "));
    EXPECT_EQ(empty.draft, "v2 and more");
    EXPECT_EQ(empty.revision, 6u);
}

TEST(ComposerDraft, TwentyThousandCharactersAtMost) {
    Drafts d;
    auto id = d.begin().id;
    const std::string most(20'000, 'a');
    std::string wide;
    for (int i = 0; i < 20'000; ++i) wide += "é";  // characters, not bytes
    EXPECT_EQ(d.on(d.service.replace(id, 0, most)).revision, 1u);
    EXPECT_EQ(d.on(d.service.replace(id, 1, wide)).revision, 2u);
    EXPECT_EQ(d.refusal(d.service.replace(id, 2, most + "b")), kTooLong);
    EXPECT_EQ(d.refusal(d.service.append(id, "b")), kTooLong);
    EXPECT_EQ(d.refusal(d.service.begin_send(id, 2, wide + "b")), kTooLong);
    auto kept = d.state();
    EXPECT_EQ(kept.revision, 2u);
    EXPECT_EQ(kept.draft, wide);
    EXPECT_FALSE(kept.busy) << "a refused send marks nothing";
}

TEST(ComposerDraft, BusyAndDeliveringMarks) {
    Drafts d;
    auto id = d.begin("See you.").id;
    d.on(d.service.set_busy(id, true));
    d.on(d.service.set_error(id, "shown"));
    EXPECT_TRUE(d.state().busy) << "an error leaves busy alone";
    EXPECT_EQ(d.refusal(d.service.begin_send(id, 0, "See you.")), kWaitForEdit);
    d.on(d.service.set_busy(id, false));
    EXPECT_FALSE(d.state().busy);

    auto sent = d.on(d.service.begin_send(id, 0, "  See you.\n"));
    EXPECT_EQ(sent.text, "See you.");
    EXPECT_EQ(sent.window_address, "0x1a");
    EXPECT_EQ(sent.target_app, "Zentmail");
    auto sending = d.state();
    EXPECT_EQ(sending.draft, "  See you.\n") << "the page's text as received";
    EXPECT_EQ(sending.revision, 1u);
    EXPECT_TRUE(sending.busy);
    EXPECT_EQ(sending.error, std::nullopt);

    d.on(d.service.set_busy(id, false));
    EXPECT_TRUE(d.state().busy) << "a running send keeps it busy";
    EXPECT_EQ(d.refusal(d.service.append(id, "x")), kBeingInserted);
    EXPECT_EQ(d.refusal(d.service.append_revision(id, 1, "x")), kBeingInserted);
    EXPECT_EQ(d.refusal(d.service.replace(id, 1, "x")), kBeingInserted);
    EXPECT_EQ(d.refusal(d.service.begin_send(id, 1, "x")), kWaitForEdit) << "busy is looked at first";

    d.on(d.service.finish_send(id));
    EXPECT_FALSE(d.state().busy);
    EXPECT_EQ(d.on(d.service.append(id, "Bye.")).draft, "  See you. Bye.");
    d.on(d.service.close(id));
    EXPECT_FALSE(d.on(d.service.has_active()));
}

TEST(ComposerDraft, ASendIsRefusedInOrderAndChangesNothing) {
    Drafts d;
    auto id = d.begin("Draft").id;
    d.on(d.service.replace(id, 0, "Draft two"));
    struct Case {
        const char* name;
        std::uint64_t revision;
        const char* draft;
        const char* refusal;
    } cases[] = {
        {"stale and blank", 0, "  \n", "conflict"},
        {"blank", 1, "  \n", kMessageEmpty},
        {"empty", 1, "", kMessageEmpty},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d.refusal(d.service.begin_send(id, c.revision, c.draft)), c.refusal) << c.name;
        auto kept = d.state();
        EXPECT_EQ(kept.draft, "Draft two") << c.name;
        EXPECT_EQ(kept.revision, 1u) << c.name;
        EXPECT_FALSE(kept.busy) << c.name;
    }
}

TEST(ComposerDraft, StaleOnlyWhenBothInstantsAreOlder) {
    Drafts d;
    const auto t0 = d.now;
    auto id = d.begin().id;
    auto stale = [&](runtime::Duration at) {
        d.now = t0 + at;
        return d.on(d.service.stale_id(3s)) == std::optional<std::string>(id);
    };
    EXPECT_FALSE(stale(3s)) << "strictly longer";
    EXPECT_TRUE(stale(3s + 1ms));

    // The window reported at 2 s.
    d.now = t0 + 2s;
    d.on(d.service.note_opened(id));
    EXPECT_FALSE(stale(4s));
    EXPECT_TRUE(stale(5s + 1ms));

    // An append leaves the instants; a write and a send start renew one.
    d.now = t0 + 6s;
    d.on(d.service.append(id, "more"));
    EXPECT_TRUE(stale(6s));
    d.on(d.service.replace(id, 1, "new"));
    EXPECT_FALSE(stale(8s));
    EXPECT_TRUE(stale(9s + 1ms));
    d.on(d.service.begin_send(id, 2, "new"));
    EXPECT_FALSE(stale(12s));
    EXPECT_TRUE(d.on(d.service.discard_if_stale(id, 3s)) == false);
    EXPECT_TRUE(stale(12s + 2ms));  // the send began at 9.001 s
    EXPECT_TRUE(d.on(d.service.discard_if_stale(id, 3s)));
    EXPECT_FALSE(d.on(d.service.has_active()));
}

TEST(ComposerDraft, AWriteKeepsTheDraftOpenForTenSecondsWithoutItsWindow) {
    Drafts d;
    const auto t0 = d.now;
    auto id = d.begin().id;
    d.now = t0 + 10s;
    EXPECT_TRUE(d.on(d.service.changed_within(id, 10s)));
    EXPECT_FALSE(d.on(d.service.changed_within("other", 10s)));
    d.now = t0 + 11s;
    EXPECT_FALSE(d.on(d.service.changed_within(id, 10s)));
    d.on(d.service.replace(id, 0, "again"));
    EXPECT_TRUE(d.on(d.service.changed_within(id, 10s)));
}

}  // namespace
}  // namespace kivo::composer
