// The dictionary service against real files, locks and the blocking pool.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <future>
#include <regex>
#include <stdexcept>

#include "dictionary/service.hpp"
#include "helpers.hpp"
#include "runtime/task.hpp"
#include "support/test_runtime.hpp"

namespace kivo::dictionary {
namespace {

using namespace std::chrono_literals;
using testing::entry;
namespace fs = std::filesystem;
namespace rt = kivo::runtime;

// One runtime thread: tasks spawned one after another take their steps in that
// order, so they queue on the dictionary lock in the order a test starts them.
rt::Runtime& runtime() { return test::shared_runtime<1>(); }

// Holds the test thread until the awaitable is done. An exception from it comes out of this call,
// which failure_of depends on.
template <class T>
T block(Awaitable<T> a) {
    return runtime().block_on(std::move(a));
}

// Gives the message of the failure, or "(no error)" when nothing is thrown, so an operation that
// wrongly succeeds fails the comparison.
template <class T>
std::string failure_of(Awaitable<T> a) {
    return testing::error_of([&] { block(std::move(a)); });
}

// The daemon's handle: every test below runs with the file cache, which must
// never show anything but the file as it is on disk.
struct Home {
    // Members are initialised in the order they are declared: dir needs home, while service and
    // file need dir. Keep home first, which also makes it the last to be destroyed.
    test::TempHome home;
    fs::path dir = home.data_dir();
    Service service{dir, std::make_shared<rt::FifoMutex>(), std::make_shared<FileCache>()};
    fs::path file = dir / kFileName;

    Home() { fs::create_directories(dir); }
    // Writes past the service, without its lock or cache, as another program would; the service
    // has to notice the change by itself.
    void store(const Dictionary& d) const { test::write_file(file, d.to_file_text()); }
    // Parses the bytes on disk, so a stale cache cannot hide behind it.
    Dictionary stored() const { return Dictionary::parse(test::read_file(file)); }
};

struct timespec mtime(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
}
// Seconds alone would miss a rewrite within the same second, which is the usual case in a fast
// test.
bool same_time(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// An operation that holds the dictionary lock inside its pool job until released.
struct Gate {
    // A promise can be fulfilled once, so the operation of one Gate may run only once.
    std::promise<void> entered;
    std::promise<void> release;
    // Has to stay below release, whose future its initialiser takes.
    std::shared_future<void> released = release.get_future().share();

    // The returned operation keeps a pointer to this Gate, so the Gate must outlive the job.
    // Without then it reports no change and nothing is written; with then it reports a change, and
    // the edit goes to the file.
    auto op(std::function<void(Dictionary&)> then = {}) {
        return [this, then](Dictionary& d) {
            // Signalled before waiting: once a test sees entered, the job is running and holds the
            // lock, and whatever is started next has to queue.
            entered.set_value();
            released.wait();
            if (then) then(d);
            return Outcome<Nothing>{{}, bool(then)};
        };
    }
};

TEST(DictionaryService, FirstSnapshotWritesTheSeed) {
    Home h;
    auto d = block(h.service.snapshot());
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].term, "Omarchy");
    // The score is worked out for the snapshot; the file text below has no such key.
    EXPECT_EQ(d.entries[0].score, 0.0);

    EXPECT_EQ(test::file_mode(h.file), 0600u);
    // The match covers the whole text, so it pins the key order, the two-space indent, the
    // trailing .0 of the scores and the absence of a final line break. Only the id may vary.
    static const std::regex seed(
        "\\{\n"
        "  \"entries\": \\[\n"
        "    \\{\n"
        "      \"id\": \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\",\n"
        "      \"revision\": 0,\n"
        "      \"term\": \"Omarchy\",\n"
        "      \"original\": \"\",\n"
        "      \"description\": \"Linux desktop environment\",\n"
        "      \"status\": \"accepted\",\n"
        "      \"usage_score\": 0.0,\n"
        "      \"score_updated_at\": 0,\n"
        "      \"score_adjustment\": 0.0\n"
        "    \\}\n"
        "  \\]\n"
        "\\}");
    auto text = test::read_file(h.file);
    EXPECT_TRUE(std::regex_match(text, seed)) << text;
    // The id is random, so equality shows that the snapshot returned the very seed it wrote and
    // did not make a second one.
    EXPECT_EQ(h.stored().entries[0].id, d.entries[0].id);

    // Later snapshots only read.
    auto before = mtime(h.file);
    EXPECT_EQ(block(h.service.snapshot()).entries[0].id, d.entries[0].id);
    EXPECT_TRUE(same_time(mtime(h.file), before));
}

TEST(DictionaryService, WithoutAFile) {
    {
        Home h;
        // A decision on a missing file fails without leaving a seed behind, whereas the suppressed
        // check below does create it.
        EXPECT_EQ(failure_of(h.service.decide("any", "accept", "")), "Suggestion no longer exists");
        EXPECT_FALSE(fs::exists(h.file));
        // True because the seed holds Omarchy; case and outer white space do not count in the
        // comparison.
        EXPECT_TRUE(block(h.service.suppressed(" omarchy")));
        EXPECT_TRUE(fs::exists(h.file));
    }
    {
        Home h;
        EXPECT_FALSE(block(h.service.suppressed("Other")));
        // The seed is written even when the answer is no.
        EXPECT_EQ(h.stored().entries.size(), 1u);
    }
    {
        // Even the missing data directory is made, privately.
        test::TempHome home;
        // Built without a cache, which is optional, and on a directory that Home would have
        // created.
        Service service{home.data_dir(), std::make_shared<rt::FifoMutex>()};
        EXPECT_TRUE(block(service.suggest("omar write", "Omawrite")));
        auto d = Dictionary::parse(test::read_file(home.data_dir() / kFileName));
        // The seed comes first, then the suggestion, both from a single operation.
        ASSERT_EQ(d.entries.size(), 2u);
        EXPECT_EQ(d.entries[1].status, "pending");
        EXPECT_EQ(test::file_mode(home.data_dir()), 0700u);
    }
}

TEST(DictionaryService, InvalidFileRefusesEveryOperationAndStaysAsItWas) {
    // The valid fields of one entry. The rows that use it add a single fault, so that fault alone
    // is what gets the file refused.
    const std::string good = R"("id": "p", "term": "T", "original": "", "description": "", "status": "pending")";
    // In turn: no entries list, JSON cut short, an entry without original, a fractional and a
    // negative revision, a fractional time stamp, a repeated key, and 160000 nested arrays. Those
    // sit under an unknown key, so even ignored values must not exhaust the stack.
    const std::vector<std::string> files = {
        "{}",
        "{",
        R"({"entries": [{"id": "p", "term": "T", "description": "", "status": "pending"}]})",
        R"({"entries": [{)" + good + R"(, "revision": 1.5}]})",
        R"({"entries": [{)" + good + R"(, "revision": -1}]})",
        R"({"entries": [{)" + good + R"(, "score_updated_at": 3.5}]})",
        R"({"entries": [{)" + good + R"(, "term": "U"}]})",
        R"({"entries": [], "deep": )" + std::string(160000, '[') + std::string(160000, ']') + "}",
    };
    for (const auto& bytes : files) {
        // The nested case is over 320000 characters long, so the trace shows just its start.
        SCOPED_TRACE(bytes.substr(0, 80));
        Home h;
        test::write_file(h.file, bytes);
        const std::string sentence = "Invalid dictionary file";
        EXPECT_EQ(failure_of(h.service.snapshot()), sentence);
        EXPECT_EQ(failure_of(h.service.credit_paste("T")), sentence);
        EXPECT_EQ(failure_of(h.service.penalize_reverted({"p"}, "T", "")), sentence);
        EXPECT_EQ(failure_of(h.service.suppressed("T")), sentence);
        EXPECT_EQ(failure_of(h.service.suggest("a", "b")), sentence);
        EXPECT_EQ(failure_of(h.service.decide("p", "accept", "")), sentence);
        EXPECT_EQ(failure_of(h.service.save_entry(std::nullopt, EntryFields{"New", "", "accepted"})), sentence);
        EXPECT_EQ(failure_of(h.service.delete_entry("p", 0)), sentence);
        // Even a review with no changes reads the file, and so reports that it is invalid.
        EXPECT_EQ(failure_of(h.service.apply_review({})), sentence);
        EXPECT_EQ(test::read_file(h.file), bytes);
    }
}

TEST(DictionaryService, TheCacheFollowsEveryChangeOnDisk) {
    Home h;
    Dictionary d;
    d.entries.push_back(entry("a", "Alpha", "accepted"));
    h.store(d);
    EXPECT_EQ(block(h.service.snapshot()).entries.at(0).term, "Alpha");

    // Replaced by a rename (a new file), edited in place with the same size,
    // made invalid, repaired, removed: each read sees the file as it is.
    d.entries[0].term = "Bravo";
    // Staged in the same directory so that the rename stays within one filesystem and swaps the
    // file in one step.
    auto staged = h.dir / "staged";
    test::write_file(staged, d.to_file_text());
    fs::rename(staged, h.file);
    EXPECT_EQ(block(h.service.snapshot()).entries.at(0).term, "Bravo");
    d.entries[0].term = "Brave";
    h.store(d);
    EXPECT_EQ(block(h.service.snapshot()).entries.at(0).term, "Brave");
    test::write_file(h.file, "{");
    EXPECT_EQ(failure_of(h.service.snapshot()), "Invalid dictionary file");
    EXPECT_EQ(failure_of(h.service.credit_paste("Brave")), "Invalid dictionary file") << "refused again, unread";
    h.store(d);
    EXPECT_EQ(block(h.service.snapshot()).entries.at(0).term, "Brave");
    fs::remove(h.file);
    EXPECT_EQ(block(h.service.snapshot()).entries.at(0).term, "Omarchy") << "the seed again";

    // What an operation wrote is what the next one reads.
    h.store(d);
    EXPECT_EQ(block(h.service.credit_paste("say Brave")), std::vector<std::string>{"a"});
    EXPECT_GT(block(h.service.snapshot()).entries.at(0).usage_score, 0.0);
    // Exact equality of the doubles: writing a score as text and parsing it again must lose
    // nothing.
    EXPECT_EQ(h.stored().entries.at(0).usage_score, block(h.service.snapshot()).entries.at(0).usage_score);
}

TEST(DictionaryService, AFileBeyondWhatTheDaemonWritesIsRefusedAsInvalid) {
    Home h;
    // One entry whose description runs to 8 MB: the reader stops at it.
    std::string huge = R"({"entries": [{"id": "a", "term": "T", "original": "", "description": ")" +
                       std::string(8 << 20, 'x') + R"(", "status": "accepted"}]})";
    test::write_file(h.file, huge);
    // 8 MiB is well under the 64 MiB size limit, so the refusal comes from reading the content and
    // carries the other message.
    EXPECT_EQ(failure_of(h.service.snapshot()), "Invalid dictionary file");
    EXPECT_EQ(failure_of(h.service.credit_paste("T")), "Invalid dictionary file");
    EXPECT_EQ(fs::file_size(h.file), huge.size()) << "left as it was";
}

TEST(DictionaryService, LoadsLenientlyWritesBackCanonically) {
    Home h;
    // Mixes what the reader tolerates: unknown keys, absent revision and score fields, a whole
    // number for a score and a status word it does not know.
    test::write_file(h.file, R"({"v": 2, "entries": [{"id": "p", "term": "B", "original": "b", "description": "",
        "status": "pending", "score": 7}, {"id": "m", "term": "Zed", "original": "", "description": "",
        "status": "maybe", "usage_score": 3}]})");
    EXPECT_FALSE(block(h.service.suggest("zet", "zed")));  // "maybe" still blocks its spelling
    block(h.service.decide("p", "accept", " the letter "));
    auto text = test::read_file(h.file);
    // Unknown keys are not carried over: the decision rewrites the file from the parsed entries,
    // so "score" and "v" are gone and the 3 becomes 3.0.
    EXPECT_EQ(text.find("\"score\""), std::string::npos);
    EXPECT_EQ(text.find("\"v\""), std::string::npos);
    EXPECT_NE(text.find("      \"usage_score\": 3.0,\n"), std::string::npos);
    auto d = h.stored();
    EXPECT_EQ(d.entries[0].description, "the letter");
    // The absent revision was read as 0, and the decision raised it to 1.
    EXPECT_EQ(d.entries[0].revision, 1u);
    EXPECT_EQ(d.entries[1].status, "maybe");
    EXPECT_EQ(failure_of(h.service.decide("m", "accept", "")), "Suggestion has already been reviewed");
}

TEST(DictionaryService, SomethingOtherThanAFileCannotBeReadAndNeverBlocks) {
    Home h;
    fs::create_directory(h.file);
    EXPECT_EQ(failure_of(h.service.snapshot()), "Cannot read dictionary");
    EXPECT_EQ(failure_of(h.service.save_entry(std::nullopt, EntryFields{"New", "", "accepted"})),
              "Cannot read dictionary");
    EXPECT_TRUE(fs::is_directory(h.file));
    fs::remove(h.file);

    // A plain open of a FIFO for reading waits until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo(h.file.c_str(), 0600), 0);
    // Bounded, so a regression shows as a failure rather than a hung test.
    auto task = rt::spawn(runtime().executor(), h.service.snapshot());
    ASSERT_TRUE(block(task.wait_for(20s)));
    EXPECT_EQ(kivo::message_of(task.error()), "Cannot read dictionary");
    EXPECT_TRUE(fs::is_fifo(h.file));

    // A (sparse) gigabyte is refused from its size, never read whole.
    fs::remove(h.file);
    test::write_file(h.file, "{}");
    // Extends the two bytes to 1 GiB without using the disk space, far above the 64 MiB limit.
    ASSERT_EQ(::truncate(h.file.c_str(), 1L << 30), 0);
    EXPECT_EQ(failure_of(h.service.snapshot()), "Dictionary file is larger than 64 MiB");

    // A link is followed.
    fs::remove(h.file);
    Home other;
    other.store(Dictionary{{entry("x", "Linked")}});
    fs::create_symlink(other.file, h.file);
    EXPECT_EQ(block(h.service.snapshot()).entries[0].term, "Linked");
}

TEST(DictionaryService, WritesOnlyWhenSomethingChanged) {
    Home h;
    auto kivo = entry("k", "Kivo");
    kivo.usage_score = 10;
    // The service uses the real clock, so the stamp has to be current or the 10 would decay before
    // the first credit.
    kivo.score_updated_at = now();
    h.store(Dictionary{{kivo, entry("p", "Pend", "pending")}});
    auto before = mtime(h.file);
    auto unchanged = [&] { return same_time(mtime(h.file), before); };

    // Pend is in the text but still pending, so it earns nothing and there is nothing to write.
    EXPECT_TRUE(block(h.service.credit_paste("nothing known, Pend")).empty());
    EXPECT_TRUE(unchanged());
    block(h.service.penalize_reverted({"k"}, "Kivo", "Kivo still"));
    EXPECT_TRUE(unchanged());
    EXPECT_FALSE(block(h.service.suggest("a", " kivo ")));
    EXPECT_TRUE(unchanged());
    EXPECT_TRUE(block(h.service.suppressed("KIVO")));
    // The caller names revision 5 while the entry is at 0, and a refused save must not touch the
    // file either.
    EXPECT_EQ(failure_of(h.service.save_entry("k", EntryFields{"Kivo", "", "accepted", 5})),
              "Entry changed elsewhere. Refresh before saving");
    EXPECT_TRUE(unchanged());

    // The clock runs between the steps, so the scores decay by a hair.
    EXPECT_EQ(block(h.service.credit_paste("Kivo!")), std::vector<std::string>{"k"});
    // 10 + 1, and after the penalty below 11 - 3 = 8. With a half-life of 30 days, 11 points lose
    // about 0.000003 a second, so the tolerance leaves room for several minutes.
    EXPECT_NEAR(h.stored().entries[0].usage_score, 11.0, 1e-3);
    block(h.service.penalize_reverted({"k"}, "Kivo", "gone"));
    EXPECT_NEAR(h.stored().entries[0].usage_score, 8.0, 1e-3);
    EXPECT_EQ(h.stored().entries[0].revision, 0u);

    // Revision 0 is still accepted after a credit and a penalty, because scoring does not raise
    // it. The save does, so the delete below has to name revision 1.
    auto saved = block(h.service.save_entry("k", EntryFields{"Kivo", "", "accepted", 0, 40.0}));
    // The returned score is as of the save itself and allows a tight bound; the snapshot comes
    // later and has decayed a little.
    EXPECT_NEAR(*saved.score, 40.0, 1e-9);
    EXPECT_NEAR(*block(h.service.snapshot()).entries[0].score, 40.0, 1e-3);
    block(h.service.delete_entry("k", 1));
    EXPECT_EQ(h.stored().entries.size(), 1u);
    // A change that gives only a term and a description adds a new entry.
    block(h.service.apply_review({EntryChange{.term = "Fresh", .description = ""}}));
    EXPECT_TRUE(h.stored().contains("fresh"));
}

TEST(DictionaryService, ReadOnlyDirectoryOutsideKivosTree) {
    test::TempDir dir;
    Service service{dir.path(), std::make_shared<rt::FifoMutex>()};
    auto file = dir.path() / kFileName;
    test::write_file(file, Dictionary{{entry("p", "Pend", "pending")}}.to_file_text());
    const auto bytes = test::read_file(file);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    // Root ignores the permission bits, so the test tries to create a file instead of trusting the
    // mode.
    int probe = ::open((dir.path() / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (probe >= 0) {
        ::close(probe);
        GTEST_SKIP() << "this user can write into a 0500 directory (root)";
    }
    EXPECT_EQ(block(service.snapshot()).entries.size(), 1u);
    // The owner could still overwrite the existing file in a 0500 directory. The failure shows
    // that a write begins with a new file, which is why the old bytes survive.
    EXPECT_EQ(failure_of(service.decide("p", "accept", "")), "could not create private file");
    EXPECT_EQ(test::read_file(file), bytes);
    // The service must not loosen or otherwise reset the mode of a directory it was given.
    EXPECT_EQ(test::file_mode(dir.path()), 0500u);
}

TEST(DictionaryService, ConcurrentSavesOfOneRevision) {
    Home h;
    h.store(Dictionary{{entry("k", "Kivo")}});
    Gate gate;
    auto holder = rt::spawn(runtime().executor(), h.service.transact(gate.op()));
    // Without this wait the saves could reach the lock before the gate does, and nothing would be
    // queued.
    gate.entered.get_future().wait();

    // Both saves name revision 0. The first raises the entry to 1, so the second, whose turn comes
    // later, is refused instead of overwriting it.
    auto first = rt::spawn(runtime().executor(), h.service.save_entry("k", EntryFields{"Kivo One", "", "accepted", 0}));
    auto second = rt::spawn(runtime().executor(), h.service.save_entry("k", EntryFields{"Kivo Two", "", "accepted", 0}));
    // A snapshot waits behind both writes and shows the first.
    auto reader = rt::spawn(runtime().executor(), h.service.snapshot());
    EXPECT_FALSE(first.finished());
    gate.release.set_value();

    EXPECT_EQ(block(first.join()).term, "Kivo One");
    EXPECT_EQ(failure_of(second.join()), "Entry changed elsewhere. Refresh before saving");
    EXPECT_EQ(block(reader.join()).entries[0].term, "Kivo One");
    // Gate is a local that the job points to, so the job has to be over before the test returns.
    block(holder.join());
}

TEST(DictionaryService, CallerThatStopsWaitingMidJobStillLandsItsSave) {
    Home h;
    h.store(Dictionary{{entry("k", "Kivo")}});
    Gate gate;
    auto caller = rt::spawn(runtime().executor(), h.service.transact(gate.op([](Dictionary& d) {
        d.save_entry("k", EntryFields{"Kivo Saved", "", "accepted", 0}, now());
    })));
    gate.entered.get_future().wait();
    // The job is already running in the pool and cannot be recalled; aborting ends the caller's
    // wait, not the work or its hold on the lock.
    caller.abort();
    // Queued behind it and given up before it got the lock: no effect at all.
    auto queued = rt::spawn(runtime().executor(), h.service.save_entry(std::nullopt, EntryFields{"Never", "", "accepted"}));
    // Gives the task time to join the lock queue. Aborted sooner, it might never have started, and
    // the test would pass without covering a queued waiter.
    std::this_thread::sleep_for(20ms);
    queued.abort();
    // The abort has to be complete before the gate opens, or the lock could still pass to this
    // task and "Never" would be saved.
    block(queued.wait());
    gate.release.set_value();

    // The next operation gets the lock once the job is done, and sees its write.
    auto d = block(h.service.snapshot());
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].term, "Kivo Saved");
    block(caller.wait());
}

TEST(DictionaryService, ThrowingJobReportsWorkerStoppedAndFreesTheLock) {
    Home h;
    h.store(Dictionary{{entry("k", "Kivo")}});
    const auto bytes = test::read_file(h.file);
    auto op = [](Dictionary& d) -> Outcome<Nothing> {
        // Edits first and throws afterwards, so a half-done change exists in memory and must reach
        // neither the file nor the cache.
        d.entries.clear();
        throw std::runtime_error("boom");
    };
    // The caller gets a fixed sentence; the text of the exception, "boom", is not passed on.
    EXPECT_EQ(failure_of(h.service.transact(op)), "Dictionary worker stopped");
    EXPECT_EQ(test::read_file(h.file), bytes);
    // Would hang if the lock were still held, and would find no entry if the cleared dictionary
    // had been cached.
    EXPECT_EQ(block(h.service.snapshot()).entries.size(), 1u);
}

}  // namespace
}  // namespace kivo::dictionary
