/*
 * Drives the repository's awaitable calls from plain test code and checks what they add to the
 * store functions beneath. Jobs run one at a time under a history lock in order of arrival, and a
 * job that has started runs to its end even when its caller is aborted. The ordering tests hold
 * that lock with a job that blocks on a promise, so they must release it before they wait for any
 * queued call. Other tests mix repository calls with direct store calls on the same paths, which
 * shows whether the repository's kept connection notices changes made around it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>

#include "helpers.hpp"
#include "runtime/task.hpp"
#include "store/repository.hpp"
#include "store/store.hpp"
#include "support/test_runtime.hpp"

namespace kivo::store::repository {
namespace {

using namespace store::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = kivo::runtime;

rt::Runtime& runtime() { return test::shared_runtime<2>(); }

// Waits for an awaitable on the shared runtime and hands its value or its error to the calling
// test, so coroutine calls can stand inside EXPECT lines.
template <class T>
T block(Awaitable<T> a) {
    return runtime().block_on(std::move(a));
}

// The StoreHome base is built first, so paths is ready when the member initializer copies it for
// the repository.
struct RepoHome : StoreHome {
    Repository repo{std::make_shared<const config::Paths>(paths)};
};

// A locked job that holds the history lock until released.
struct Gate {
    // Set from inside the job, so a test that has waited for it knows the lock is held and not
    // merely asked for.
    std::promise<void> entered;
    std::promise<void> release;
    // Has to be declared after release, because members are initialized in order of declaration
    // and this one takes its future from it.
    std::shared_future<void> released = release.get_future().share();

    // The job keeps a pointer to this Gate, so the Gate must outlive it. One Gate serves one hold:
    // a second job would set entered again, and a promise takes its value only once.
    rt::Task<void> hold(Repository& repo) {
        return rt::spawn(runtime().executor(), repo.run([this](const config::Paths&) {
            entered.set_value();
            released.wait();
        }));
    }
};

TEST(Repository, LockedOperationsRunOneAtATimeInArrivalOrder) {
    RepoHome h;
    Gate gate;
    auto holder = gate.hold(h.repo);
    gate.entered.get_future().wait();

    std::mutex m;
    std::vector<int> order;
    std::vector<rt::Task<void>> waiting;
    for (int i = 0; i < 3; ++i) {
        // i is captured by value because the loop has moved on by the time the job runs; m and
        // order are shared by reference.
        waiting.push_back(rt::spawn(runtime().executor(), h.repo.run([&, i](const config::Paths&) {
            std::lock_guard lock(m);
            order.push_back(i);
        })));
        std::this_thread::sleep_for(20ms);  // let each caller reach the queue before the next
    }
    // A caller that gives up while still queued runs nothing.
    std::atomic<bool> dropped_ran{false};
    auto dropped = rt::spawn(runtime().executor(),
                             h.repo.run([&](const config::Paths&) { dropped_ran = true; }));
    std::this_thread::sleep_for(20ms);
    dropped.abort();

    // History switched off: answered at once although the lock is held.
    auto off = make_record("off", "2026-01-01T00:00:00+00:00");
    off.settings.history_enabled = false;
    // This has to return while the gate is still closed. If it queued for the lock the test would
    // hang here, as the release comes only later.
    block(h.repo.save_session(off, std::nullopt, 10));
    EXPECT_TRUE(order.empty());

    gate.release.set_value();
    // With all three joined, order can be read without taking m.
    for (auto& t : waiting) block(t.join());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(dropped_ran);
    EXPECT_TRUE(block(h.repo.list()).empty()) << "nothing was saved for the switched-off record";
}

TEST(Repository, AbandonedCallerStillFinishesItsSaveBeforeTheNextCall) {
    RepoHome h;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto record = make_record("kept", "2026-01-01T00:00:00+00:00");
    // The job refers to locals of the test although its caller is aborted. They stay alive long
    // enough because the test waits for next, which gets the lock only after this job has ended.
    auto caller = rt::spawn(runtime().executor(), h.repo.run([&](const config::Paths& p) {
        entered.set_value();
        released.wait();
        save_record(p, record, std::nullopt, 10);
    }));
    entered.get_future().wait();
    caller.abort();
    auto labels = std::make_shared<std::vector<layout::LabelRecord>>();
    // The output pointer is passed as a parameter, which the coroutine frame keeps. A capture
    // would belong to the temporary lambda and be gone when the coroutine resumes.
    auto next = rt::spawn(runtime().executor(),
                          [](const Repository& repo, std::shared_ptr<std::vector<layout::LabelRecord>> out)
                              -> Awaitable<void> { *out = co_await repo.list(); }(h.repo, labels));
    // Gives next time to get through wrongly; without the pause the check below could pass merely
    // because next had not begun.
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(next.finished()) << "the lock is held until the abandoned job ends";
    release.set_value();
    block(next.join());
    ASSERT_EQ(labels->size(), 1u);
    EXPECT_EQ((*labels)[0].id, "kept");
}

TEST(Repository, CrashedJobAnswersWorkerStoppedStoreErrorsPassThrough) {
    RepoHome h;
    // A logic_error is not one of the store's own errors, so its text is replaced by a general
    // message, while the store errors below keep theirs.
    auto crash = [&] { block(h.repo.run([](const config::Paths&) -> int { throw std::logic_error("boom"); })); };
    EXPECT_EQ(error_of(crash), "history worker stopped");
    EXPECT_EQ(error_of([&] { block(h.repo.set_bookmarked("a b", true)); }), "invalid session id");
    // A well-formed id with no session is an answer, false, and not an error.
    EXPECT_FALSE(block(h.repo.set_bookmarked("absent", true)));
    EXPECT_EQ(error_of([&] { block(h.repo.detail_json(std::string(129, 'a'))); }), "invalid session id");
}

TEST(Repository, SaveSessionStoresTheRedactedCopyWithPreserve) {
    RepoHome h;
    auto r = make_record("s", "2026-01-01T00:00:00+00:00", "password=hunter22x");
    block(h.repo.save_session(r, std::nullopt, 10));
    block(h.repo.set_bookmarked("s", true));
    // r was never marked as bookmarked here, so the second save would clear the flag if the stored
    // one did not win. The status does take its new value.
    r.status = "held";
    block(h.repo.save_session(r, std::nullopt, 10));
    auto stored = block(h.repo.detail("s"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->raw_text, "[redacted]");
    EXPECT_EQ(stored->status, "held");
    EXPECT_TRUE(stored->bookmarked) << "preserve keeps the bookmark";
}

TEST(Repository, DetailRechecksArchivedAudio) {
    RepoHome h;
    // The file is in place before the save, so the stored label says that audio is retained.
    test::write_file(audio_path(h.paths, "s"), "wav");
    block(h.repo.save_session(make_record("s", "2026-01-01T00:00:00+00:00"), std::nullopt, 10));
    EXPECT_EQ(block(h.repo.audio("s")), "wav");
    fs::remove(audio_path(h.paths, "s"));
    // Both reads look at the disk and answer false, while the column queried below still holds 1:
    // the check is made on reading and leaves the row as it was.
    EXPECT_EQ((*block(h.repo.detail_json("s")))["audio_retained"], false);
    EXPECT_FALSE(block(h.repo.detail("s"))->audio_retained);
    EXPECT_EQ(column(h.paths, "SELECT json_extract(label,'$.audio_retained') FROM sessions WHERE id=?1", "s"), "1");
    EXPECT_EQ(error_of([&] { block(h.repo.audio("s")); }), "No such file or directory");
    EXPECT_FALSE(block(h.repo.detail_json("absent")));

    // A link in the archive is neither counted nor read.
    test::write_file(h.home.home() / "elsewhere.wav", "theirs");
    fs::create_symlink(h.home.home() / "elsewhere.wav", audio_path(h.paths, "s"));
    EXPECT_FALSE(block(h.repo.detail("s"))->audio_retained);
    EXPECT_EQ(error_of([&] { block(h.repo.audio("s")); }),
              audio_path(h.paths, "s").string() + " is a symbolic link; Kivo does not open its own files through links");
}

TEST(Repository, RecordRedelivery) {
    RepoHome h;
    // An unknown session is passed over without an error, and no row is made for it.
    block(h.repo.record_redelivery("absent", Json{{"at", 1}}));
    EXPECT_TRUE(block(h.repo.list()).empty());

    auto save = [&](const char* id, Json context) {
        auto r = make_record(id, "2026-01-01T00:00:00+00:00");
        r.context = std::move(context);
        save_record(h.paths, r, std::nullopt, 100);
    };
    save("ok", Json{{"replay", true}});
    block(h.repo.record_redelivery("ok", Json{{"at", 1}}));
    block(h.repo.record_redelivery("ok", Json{{"at", 2}}));
    // The first call creates the array and the second appends to it, so the entries stand in order
    // of delivery.
    EXPECT_EQ(block(h.repo.detail("ok"))->context["redeliveries"], (Json{{{"at", 1}}, {{"at", 2}}}));

    // A null context is refused instead of being turned into an object. In the same way, a
    // redeliveries value that is no array is refused and not overwritten, as the unchanged context
    // at the end shows.
    save("null", Json());
    EXPECT_EQ(error_of([&] { block(h.repo.record_redelivery("null", Json{})); }), "invalid session context");
    save("string", Json{{"redeliveries", "x"}});
    EXPECT_EQ(error_of([&] { block(h.repo.record_redelivery("string", Json{})); }), "invalid redelivery history");
    EXPECT_EQ(block(h.repo.detail("string"))->context, (Json{{"redeliveries", "x"}}));
}

TEST(Repository, DictationLookups) {
    RepoHome h;
    save_record(h.paths, make_record("only", "2026-01-01T00:00:00+00:00"), std::nullopt, 100);
    // The newest session is an execution, so the lookups below have to pass over it to reach the
    // older dictation.
    auto action = make_record("action", "2026-01-01T00:00:01+00:00");
    action.mode = protocol::SessionMode::Execution;
    save_record(h.paths, action, std::nullopt, 100);

    // The id given is the one to leave out. Naming the only dictation leaves no candidate and
    // marks nothing; naming another id lets that dictation be found.
    EXPECT_FALSE(block(h.repo.bookmark_latest("only", std::string("c"))));
    EXPECT_FALSE(block(h.repo.detail("only"))->bookmarked);
    EXPECT_EQ(block(h.repo.bookmark_latest("other", std::string("c")))->bookmark_comment, "c");

    EXPECT_EQ(block(h.repo.copyable_dictation("only"))->id, "only");
    EXPECT_FALSE(block(h.repo.copyable_dictation("action")));
    // Here a malformed id means no result, whereas detail_json and set_bookmarked answer it with
    // an error.
    EXPECT_FALSE(block(h.repo.copyable_dictation("not a valid id")));
    EXPECT_EQ(block(h.repo.recent_eligible_dictations(std::nullopt, 5)).size(), 1u);
    EXPECT_EQ(block(h.repo.page(history::HistoryQuery{})).total, 2u);
}

// The kept connection answers for the file at the history's path: another
// writer's rows are seen at once, and a file removed or put in its place is
// the one the next operation works on, as when every operation opened it.
TEST(Repository, KeptConnectionFollowsTheFileAtItsPath) {
    RepoHome h;
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& label : block(h.repo.list())) out.push_back(label.id);
        return out;
    };
    using V = std::vector<std::string>;
    block(h.repo.save_session(make_record("a", "2026-01-01T00:00:00+00:00"), std::nullopt, 10));
    save_record(h.paths, make_record("b", "2026-01-01T00:00:01+00:00"), std::nullopt, 10);
    EXPECT_EQ(ids(), (V{"b", "a"}));

    const auto file = h.paths.data_dir / "history.sqlite3";
    // Only the file: the log beside it is the removed file's, never the next one's.
    fs::remove(file);
    // An open connection still refers to the removed file, where c would be lost. The outside
    // count of 1 proves that the save went to a new file at the path.
    block(h.repo.save_session(make_record("c", "2026-01-01T00:00:02+00:00"), std::nullopt, 10));
    EXPECT_EQ(ids(), V{"c"});
    EXPECT_EQ(count_rows(h.paths), 1);

    StoreHome other;
    save_record(other.paths, make_record("x", "2026-01-01T00:00:03+00:00"), std::nullopt, 10);
    // The rename puts a different database under the same name, so the path alone cannot tell that
    // the file has changed.
    fs::rename(other.paths.data_dir / "history.sqlite3", file);
    EXPECT_EQ(ids(), V{"x"});
    // Removing through the repository and counting from outside shows that the write, too, reached
    // the file now in place.
    block(h.repo.remove("x"));
    EXPECT_EQ(count_rows(h.paths), 0);
}

}  // namespace
}  // namespace kivo::store::repository
