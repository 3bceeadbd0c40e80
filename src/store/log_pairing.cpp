#include "store/log_pairing.hpp"

namespace kivo::store::pairing {

namespace {

// A log at the path that Kivo will not read with the file it knows.
bool foreign_log(const Known& known, const Beside& now) {
    if (!now.log) return false;
    if (known.refused_log && *now.log == *known.refused_log) return true;
    // While a connection of Kivo's holds the file, no other program's close
    // can remove its log (the connection's shared lock keeps that close from
    // copying the log back first): a different log at the path was put there.
    return known.open > 0 && known.log && *now.log != *known.log;
}

}  // namespace

bool awaits_its_log(const Known& known, const Beside& now) {
    return known.came_by_replacement && now.main && *now.main == known.main;
}

Verdict decide(const std::optional<Known>& known, const Beside& now) {
    if (!known || !now.main) return Verdict::Open;
    if (now.main->id != known->main.id) {
        // The log and index of the file it replaced: read with it, the old
        // file's pages would be laid over the new one.
        bool stale_log = known->log && now.log && *now.log == *known->log;
        bool stale_index = known->index && now.index && *now.index == *known->index;
        return stale_log || stale_index ? Verdict::RemoveStale : Verdict::Open;
    }
    if (!foreign_log(*known, now)) return Verdict::Open;
    // The file came first and Kivo has not written into it: the log is the
    // rest of that backup. Kivo's own connections on the file must be closed
    // first, since connections of one process share the file's index.
    if (known->open == 0 && awaits_its_log(*known, now)) return Verdict::Adopt;
    return Verdict::Refuse;
}

Known after_open(const std::optional<Known>& known, const Beside& now, Verdict verdict) {
    Known next;
    if (known && now.main && now.main->id == known->main.id) {
        next = *known;
    } else if (now.main) {
        next.main = *now.main;
        next.came_by_replacement = known.has_value();
    }
    next.log = now.log;
    next.index = now.index;
    if (verdict == Verdict::Adopt) {
        // The restore is whole: the pair is the backup's as it was taken.
        next.came_by_replacement = false;
        next.refused_log.reset();
    }
    if (next.refused_log && now.log != next.refused_log) next.refused_log.reset();
    ++next.open;
    return next;
}

Known after_close(Known known, const FileId& main, const std::optional<FileId>& log, const Beside& now) {
    if (known.main.id != main) return known;
    if (known.open > 0) --known.open;
    if (now.main && now.main->id == main && now.log && log && *now.log != *log) known.refused_log = now.log;
    return known;
}

}  // namespace kivo::store::pairing
