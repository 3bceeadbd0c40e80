/*
 * Turns a text script into one observation and returns a JSON answer for each poll, so tests can
 * compare whole runs as data. The first non-blank line builds the observer, and each later one is
 * fed to it either as a snapshot or as a new session. The observer lives across the loop and
 * carries the state between lines, so their order matters. A Finished or Corrected result does not
 * stop the loop; the lines after it are still polled.
 */
#include "driver.hpp"

#include <sstream>
#include <string>

#include "edit_observation/observer.hpp"
#include "focused_text/snapshot.hpp"

namespace kivo::test {

namespace eo = edit_observation;

namespace {

// The last branch takes whatever is left as Finished, and std::get throws if it is not, so a new
// alternative of Poll needs its own branch above.
Json outcome(const eo::Poll& poll) {
    Json out;
    if (std::holds_alternative<eo::Pending>(poll)) {
        out["outcome"] = "Pending";
    } else if (std::holds_alternative<eo::BaselineObserved>(poll)) {
        out["outcome"] = "BaselineObserved";
    } else if (auto* c = std::get_if<eo::Corrected>(&poll)) {
        out["outcome"] = "Corrected";
        const auto& k = c->correction;
        out["correction"] = {{"original", k.original},
                             {"replacement", k.replacement},
                             {"dictation_excerpt", k.dictation_excerpt},
                             {"focus_generation", k.focus_generation},
                             {"revision", k.revision},
                             {"elapsed_ms", k.elapsed_ms}};
    } else {
        out["outcome"] = "Finished";
        out["reason"] = std::string(std::get<eo::Finished>(poll).reason);
    }
    return out;
}

}  // namespace

std::vector<Json> drive_observer(std::string_view script) {
    std::vector<Json> out;
    std::istringstream lines{std::string(script)};
    std::string line;
    std::optional<eo::Observer> observer;
    bool first = true;
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const Json in = parse_json(line, DuplicateKeys::Refuse);
        if (first) {
            first = false;
            const std::string inserted = in.at("inserted").get<std::string>();
            const Json& initial = in.at("initial");
            // Either factory may return an empty optional, so the check below must come before the
            // observer is dereferenced.
            observer = initial.is_null() ? eo::Observer::without_snapshot(inserted)
                                         : eo::Observer::start(focused_text::Snapshot::parse(initial), inserted);
            if (!observer) {
                out.push_back({{"outcome", "not_started"}});
                break;
            }
            continue;
        }
        const std::uint64_t elapsed = in.at("elapsed_ms").get<std::uint64_t>();
        eo::Poll poll;
        // Tested first because such a line has no snapshot key, and at() would throw on it.
        if (in.value("new_session", false)) {
            poll = observer->finish_on_new_session(elapsed);
        } else {
            const Json& s = in.at("snapshot");
            std::optional<focused_text::Snapshot> snapshot;
            if (!s.is_null()) snapshot = focused_text::Snapshot::parse(s);
            poll = observer->poll(snapshot, elapsed);
        }
        Json answer = outcome(poll);
        answer["elapsed_ms"] = elapsed;
        // Read after the poll, so the diagnostics include what this line changed.
        answer["diagnostics"] = observer->diagnostics(elapsed);
        out.push_back(std::move(answer));
    }
    return out;
}

}  // namespace kivo::test
