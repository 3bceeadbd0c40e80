/*
 * Turns the label document of a stored session into a typed record and decides whether its
 * transcript may be reused. Text is parsed first and then takes the same path as ready JSON, so
 * both entries share one set of field rules. The two checks read only the filled record, and the
 * stricter one builds on the looser.
 */
#include "store/layout.hpp"

#include "store/fields.hpp"
#include "store/store.hpp"

namespace kivo::store::layout {

LabelRecord LabelRecord::from_json(const Json& v) {
    using namespace fields;
    expect_object(v, "struct LabelRecord");
    LabelRecord r;
    r.id = string_or_empty(v, "id");
    r.mode = mode_or_dictation(v, "mode");
    r.created_at = string_or_empty(v, "created_at");
    r.status = string_or_empty(v, "status");
    r.raw_text = optional_string(v, "raw_text");
    r.corrected_text = optional_string(v, "corrected_text");
    r.error = optional_string(v, "error");
    if (const Json* c = find(v, "context")) r.context = *c;
    r.screen_vocabulary = optional_json(v, "screen_vocabulary");
    // Falls back to 0, while the optional timings below stay empty, so a missing measurement there
    // differs from a measured 0.
    r.duration_ms = u64_or(v, "duration_ms", 0);
    r.stt_ms = optional_u64(v, "stt_ms");
    r.correction_ms = optional_u64(v, "correction_ms");
    // An explicit null counts as missing; other values must parse as a decision, and an exception
    // from that ends the whole read.
    if (const Json* d = find(v, "correction_decision"); d && !d->is_null()) {
        r.correction_decision = confidence::CorrectionDecision::from_json(*d);
    }
    r.capture_start_ms = optional_u64(v, "capture_start_ms");
    r.finalize_ms = optional_u64(v, "finalize_ms");
    r.paste_ms = optional_u64(v, "paste_ms");
    r.stop_to_output_ms = optional_u64(v, "stop_to_output_ms");
    r.stop_to_ready_ms = optional_u64(v, "stop_to_ready_ms");
    r.delivery = string_or_empty(v, "delivery");
    r.websocket_connect_ms = optional_u64(v, "websocket_connect_ms");
    r.first_partial_ms = optional_u64(v, "first_partial_ms");
    r.stt_after_stop_ms = optional_u64(v, "stt_after_stop_ms");
    r.bookmarked = bool_or(v, "bookmarked", false);
    r.bookmark_comment = optional_string(v, "bookmark_comment");
    r.audio_retained = bool_or(v, "audio_retained", false);
    r.stt_backend = string_or_empty(v, "stt_backend");
    r.context_status = optional_string(v, "context_status");
    return r;
}

LabelRecord LabelRecord::from_text(std::string_view text) {
    return from_json(fields::parse_record_text(text, {"correction_decision"}));
}

bool LabelRecord::is_copyable_dictation() const {
    // The raw transcript is what counts here; `corrected_text` plays no part.
    return store::is_copyable_dictation(mode, context, status, raw_text);
}

bool LabelRecord::is_eligible_dictation() const {
    // Narrows the copyable check, so an eligible session is also copyable but not the reverse.
    return status != "incomplete" && is_copyable_dictation();
}

}  // namespace kivo::store::layout
