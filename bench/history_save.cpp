// One session's saves as a dictation makes them, on a history of 200 sessions
// (the default retention) in a home on the disk the benchmark runs from: the
// first save (the press waits for it before it shows "recording", and it
// prunes), then a later save of the same session (the release's road makes
// several), p50 and p95 of each.
//
//   kept connection   what the daemon's repository does now: one connection
//                     kept across saves, the write-ahead log, synced at the
//                     normal level (no sync at a commit)
//   own connection    the same file, a connection opened for each save (what
//                     a one-off command does)
//   baseline          in the same run, the store as it was before: a
//                     connection opened for each save on a file with a
//                     rollback journal, synced in full at every commit
//
// KIVO_BENCH_CALLS=<n> changes the number of timed calls per figure (default
// 200). KIVO_BENCH_DIR=<dir> puts the homes there (default: the current
// directory, so that a build tree on a disk measures the disk).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/paths.hpp"
#include "core/crypto.hpp"
#include "store/database.hpp"
#include "store/session_record.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;
using bench::Figures;
using bench::measure;

constexpr std::uint64_t kRetention = 200;

store::SessionRecord make_record(int n) {
    auto r = store::SessionRecord::create(uuid_v4(), config::Settings::defaults(), Json::object());
    char created[64];
    std::snprintf(created, sizeof created, "2026-01-01T%02d:%02d:%02d+00:00", n / 3600 % 24, n / 60 % 60, n % 60);
    r.created_at = created;
    r.status = "recording";
    return r;
}

struct Home {
    explicit Home(const fs::path& root, const char* name)
        : dir(root / name), paths{dir / "config", dir / "data", dir / "run"} {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Home() { fs::remove_all(dir); }
    fs::path dir;
    config::Paths paths;
};

// The earlier save: its own connection on a rollback-journal file synced in
// full, the row's transaction, then the prune's, as the store made them.
void save_with_rollback_journal(const config::Paths& paths, const store::SessionRecord& record) {
    auto db = store::sqlite::Connection::open(paths.data_dir / store::database::kFileName, 5000);
    db.exec("PRAGMA synchronous=FULL");
    bool existed = false;
    {
        store::sqlite::Transaction tx(db, store::sqlite::Transaction::Kind::Immediate);
        existed = store::database::exists(db, record.id);
        store::database::put(db, record.to_json(), true);
        tx.commit();
    }
    if (existed) return;
    store::sqlite::Transaction tx(db, store::sqlite::Transaction::Kind::Immediate);
    db.prepare(
          "DELETE FROM sessions WHERE bookmarked=0 AND id NOT IN "
          "(SELECT id FROM sessions ORDER BY created_at DESC,id DESC LIMIT ?1)")
        .bind_int(1, kRetention)
        .run();
    auto ids = db.prepare("SELECT id FROM sessions UNION SELECT id FROM legacy_import_skips");
    while (ids.step()) {
    }
    tx.commit();
}

void fill(const config::Paths& paths, int& n) {
    store::database::Kept kept(paths);
    for (int i = 0; i < int(kRetention); ++i) {
        auto r = make_record(++n);
        r.status = "output_attempted";
        r.raw_text = "A dictated sentence of an ordinary length, about as long as most are.";
        store::save_session_record(kept, r, std::nullopt, kRetention, true);
    }
}

void row(const char* name, Figures f) { std::printf("%-44s p50 %8.3f ms   p95 %8.3f ms\n", name, f.p50, f.p95); }

}  // namespace

int main() {
    const int calls = bench::calls_from_env(200);
    const char* dir = std::getenv("KIVO_BENCH_DIR");
    const fs::path root = fs::absolute(dir ? dir : ".") / "kivo-bench-history-save";
    int n = 0;

    Home kept_home(root, "kept");
    fill(kept_home.paths, n);
    store::database::Kept kept(kept_home.paths);
    store::SessionRecord current = make_record(++n);
    auto first_kept = measure(calls, [&] {
        current = make_record(++n);
        store::save_session_record(kept, current, std::nullopt, kRetention, true);
    });
    auto later_kept = measure(calls, [&] {
        current.status = "output_attempted";
        store::save_session_record(kept, current, std::nullopt, kRetention, true);
    });
    auto first_own = measure(calls, [&] {
        current = make_record(++n);
        store::save_session_record(kept_home.paths, current, std::nullopt, kRetention, true);
    });
    auto later_own = measure(calls, [&] {
        store::save_session_record(kept_home.paths, current, std::nullopt, kRetention, true);
    });

    Home old_home(root, "rollback");
    fill(old_home.paths, n);
    {
        auto db = store::sqlite::Connection::open(old_home.paths.data_dir / store::database::kFileName, 5000);
        db.exec("PRAGMA journal_mode=DELETE");
    }
    auto first_old = measure(calls, [&] {
        current = make_record(++n);
        save_with_rollback_journal(old_home.paths, current);
    });
    auto later_old = measure(calls, [&] { save_with_rollback_journal(old_home.paths, current); });

    std::printf("history of %llu sessions under %s, %d calls per figure\n",
                static_cast<unsigned long long>(kRetention), root.c_str(), calls);
    row("first save (prunes), kept connection", first_kept);
    row("first save (prunes), own connection", first_own);
    row("baseline: first save, rollback journal", first_old);
    row("later save, kept connection", later_kept);
    row("later save, own connection", later_own);
    row("baseline: later save, rollback journal", later_old);
    fs::remove_all(root);
    return 0;
}
