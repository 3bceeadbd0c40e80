/*
 * Flattens a finished session into one record and keeps it as a JSON payload in a database row. A
 * record goes from from_session through to_json into the insert, and comes back through from_text
 * and from_json when the rows are listed. The insert fills no column but the payload, so the key
 * names in to_json and from_json have to match. Neither database function takes a lock or opens a
 * transaction itself; both work on the connection of the handle they are given.
 */
#include "store/performance.hpp"

#include <limits>

#include "core/build_info.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "store/database.hpp"
#include "store/fields.hpp"
#include "store/store.hpp"

namespace kivo::store {

// Filled in at reading time, so changing this string relabels the stored rows that lack the key.
// New rows do not depend on it: from_session sets the backend itself.
std::string default_backend() { return "openrouter"; }

// The timestamp is the moment of this call, not one taken from the session. stt_mode is left unset
// and so is stored as null; timings the session lacks stay absent too.
PerformanceRecord PerformanceRecord::from_session(const SessionRecord& s, std::string capture_mode) {
    PerformanceRecord p;
    p.session_id = s.id;
    p.timestamp = now_rfc3339();
    p.app_version = build_info::kVersion;
    p.build_revision = build_info::kBuild;
    p.capture_mode = std::move(capture_mode);
    // A duration of 0 counts as not measured: 1500 is stored as 1500, but 0 becomes null.
    if (s.duration_ms != 0) p.audio_duration_ms = s.duration_ms;
    p.stt_backend = "soniox";
    p.stt_model = "stt-rt-v5";
    // One flag picks both the model and the reasoning, so the two stored values describe the same
    // request settings. Modes other than Execution take the correction pair.
    bool action = s.mode == protocol::SessionMode::Execution;
    p.llm_model = action ? s.settings.execution_model : s.settings.llm_model;
    p.correction_reasoning = action ? s.settings.execution_reasoning : s.settings.correction_reasoning;
    p.outcome = s.status;
    p.delivery = s.delivery;
    p.websocket_connect_ms = s.websocket_connect_ms;
    p.first_partial_ms = s.first_partial_ms;
    p.stt_after_stop_ms = s.stt_after_stop_ms;
    p.capture_start_ms = s.capture_start_ms;
    p.finalize_ms = s.finalize_ms;
    p.stt_ms = s.stt_ms;
    p.correction_ms = s.correction_ms;
    p.paste_ms = s.paste_ms;
    p.stop_to_ready_ms = s.stop_to_ready_ms;
    p.stop_to_output_ms = s.stop_to_output_ms;
    p.correction_decision = s.correction_decision;
    return p;
}

namespace {
// The test is for presence, not for value: a timing of 0 is written as 0, and an empty optional as
// null.
template <class T>
OrderedJson or_null(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson();
}
}  // namespace

// A new field needs a line here and one in from_json, which drops keys it does not know without an
// error.
OrderedJson PerformanceRecord::to_json() const {
    OrderedJson o = OrderedJson::object();
    o["schema_version"] = schema_version;
    o["session_id"] = session_id;
    o["timestamp"] = timestamp;
    o["app_version"] = app_version;
    o["build_revision"] = or_null(build_revision);
    o["capture_mode"] = capture_mode;
    o["audio_duration_ms"] = or_null(audio_duration_ms);
    o["stt_backend"] = stt_backend;
    o["websocket_connect_ms"] = or_null(websocket_connect_ms);
    o["first_partial_ms"] = or_null(first_partial_ms);
    o["stt_after_stop_ms"] = or_null(stt_after_stop_ms);
    o["stt_model"] = stt_model;
    o["stt_mode"] = or_null(stt_mode);
    o["llm_model"] = llm_model;
    o["correction_reasoning"] = correction_reasoning;
    o["outcome"] = outcome;
    o["delivery"] = delivery;
    o["capture_start_ms"] = or_null(capture_start_ms);
    o["finalize_ms"] = or_null(finalize_ms);
    o["stt_ms"] = or_null(stt_ms);
    o["correction_ms"] = or_null(correction_ms);
    // The decision builds its own nested object, so it cannot go through or_null; absence still
    // comes out as null.
    o["correction_decision"] = correction_decision ? correction_decision->to_json() : OrderedJson();
    o["paste_ms"] = or_null(paste_ms);
    o["stop_to_ready_ms"] = or_null(stop_to_ready_ms);
    o["stop_to_output_ms"] = or_null(stop_to_output_ms);
    return o;
}

PerformanceRecord PerformanceRecord::from_json(const Json& v) {
    using namespace fields;
    expect_object(v, "struct PerformanceRecord");
    PerformanceRecord p;
    // u32_or alone would read a missing version as 1, so the key's presence is checked first. The
    // number is kept as read, and nothing below branches on it.
    const Json* version = find(v, "schema_version");
    if (!version) throw Error("missing field `schema_version`");
    p.schema_version = u32_or(v, "schema_version", 1);
    p.session_id = required_string(v, "session_id");
    p.timestamp = required_string(v, "timestamp");
    p.app_version = required_string(v, "app_version");
    p.build_revision = optional_string(v, "build_revision");
    p.capture_mode = required_string(v, "capture_mode");
    p.audio_duration_ms = optional_u64(v, "audio_duration_ms");
    // The default stands in for a missing key alone. A key that is present, even with null, goes
    // to required_string instead.
    p.stt_backend = find(v, "stt_backend") ? required_string(v, "stt_backend") : default_backend();
    p.websocket_connect_ms = optional_u64(v, "websocket_connect_ms");
    p.first_partial_ms = optional_u64(v, "first_partial_ms");
    p.stt_after_stop_ms = optional_u64(v, "stt_after_stop_ms");
    p.stt_model = required_string(v, "stt_model");
    p.stt_mode = optional_string(v, "stt_mode");
    p.llm_model = required_string(v, "llm_model");
    p.correction_reasoning = required_string(v, "correction_reasoning");
    p.outcome = required_string(v, "outcome");
    p.delivery = required_string(v, "delivery");
    p.capture_start_ms = optional_u64(v, "capture_start_ms");
    p.finalize_ms = optional_u64(v, "finalize_ms");
    p.stt_ms = optional_u64(v, "stt_ms");
    p.correction_ms = optional_u64(v, "correction_ms");
    // to_json writes null for an absent decision, so null must be accepted here like a missing
    // key, or such a row could not be read back.
    if (const Json* d = find(v, "correction_decision"); d && !d->is_null()) {
        p.correction_decision = confidence::CorrectionDecision::from_json(*d);
    }
    p.paste_ms = optional_u64(v, "paste_ms");
    p.stop_to_ready_ms = optional_u64(v, "stop_to_ready_ms");
    p.stop_to_output_ms = optional_u64(v, "stop_to_output_ms");
    return p;
}

// A repeated key can be noticed only in the text, since a parsed object holds one value per key.
// That check therefore belongs to the parsing step, and from_json called alone cannot make it.
PerformanceRecord PerformanceRecord::from_text(std::string_view text) {
    return from_json(fields::parse_record_text(text, {"correction_decision"}));
}

// The id is checked before the connection is asked for, so a rejected one touches no table. The
// insert does not look for an earlier row of the same session.
void append_performance_record(database::Handle history, const PerformanceRecord& record) {
    validate_id(record.session_id);
    auto& db = history.connection();
    db.prepare("INSERT INTO performance(payload) VALUES (?1)").bind_text(1, dump_compact(record.to_json())).run();
}

// One payload that from_text rejects ends the whole call with its error; rows are not skipped.
std::vector<PerformanceRecord> list_performance_records(database::Handle history, std::uint64_t limit) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto& db = history.connection();
    auto stmt = db.prepare("SELECT payload FROM performance ORDER BY sequence DESC LIMIT ?1");
    // SQLite takes a negative LIMIT as no limit, and a plain cast would turn 2^64-1 into -1.
    // Larger values are therefore cut to 2^63-1; a limit of 0 gives an empty list.
    stmt.bind_int(1, static_cast<std::int64_t>(limit > max ? max : limit));
    std::vector<PerformanceRecord> out;
    while (stmt.step()) out.push_back(PerformanceRecord::from_text(stmt.text(0)));
    return out;
}

}  // namespace kivo::store
