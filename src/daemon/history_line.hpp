#pragma once
// The sessions the engine issued for saving that are not on the disk yet (a
// save behind in its short pause, or every save while another program holds
// the history file), as the lists of dictations see them; and the start-up's
// history work that waits for that program's lock like them.
//
// The engine's save line fills and empties it; the dispatcher's lists, the
// double tap and copy-last read it beside the file, so a dictation pasted
// under the lock is offered again like one already saved.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"
#include "store/layout.hpp"
#include "store/session_record.hpp"
#include "store/store.hpp"

namespace kivo::daemon {

// Start-up work on the history that needs its write lock (the recovery of
// interrupted sessions, the pruning), put off because another program held
// the lock: what to run once it is free, and the failure the start met.
struct DeferredHistoryWork {
    // Given the sessions whose archived recordings the pruning must keep.
    std::function<void(store::database::Kept&, const store::AudioInUse&)> run;
    std::exception_ptr failure;
};

class HistoryLine {
public:
    // The save numbered `number` of the session (its record as stored:
    // redacted) is issued and waits.
    void issued(std::uint64_t number, const store::SessionRecord& stored);
    // The save numbered `number` of `id` is on the disk, or given up (and
    // said so): the session waits no more unless a later save of it does.
    void settled(const std::string& id, std::uint64_t number);
    // The session is thrown away: none of its saves is to be offered.
    void forget(const std::string& id);

    // The waiting sessions' labels (newest save of each), in issue order.
    std::vector<store::layout::LabelRecord> labels() const;
    std::optional<store::layout::LabelRecord> label(const std::string& id) const;
    // The ids still waiting, in the order their first save was issued.
    std::vector<std::string> waiting_ids() const;
    bool waiting(std::string_view id) const;
    bool empty() const;

    void defer(DeferredHistoryWork work);
    std::optional<DeferredHistoryWork> take_deferred();

private:
    struct Waiting {
        std::uint64_t first = 0;   // the first save issued that still waits
        std::uint64_t latest = 0;  // the newest save issued
        store::layout::LabelRecord label;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Waiting, std::less<>> waiting_;
    std::optional<DeferredHistoryWork> deferred_;
};

// The newest `limit` eligible dictations of the file (`stored`, newest first)
// and of the line together, a waiting session's label in place of its older
// row, without `exclude`.
std::vector<store::layout::LabelRecord> merge_eligible(std::vector<store::layout::LabelRecord> stored,
                                                       std::vector<store::layout::LabelRecord> waiting,
                                                       const std::optional<std::string>& exclude, std::size_t limit);

}  // namespace kivo::daemon
