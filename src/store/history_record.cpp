/*
 * Runs the text and JSON fields of a session record through the privacy redactors on a copy,
 * leaving the caller's record untouched; the record's own settings decide whether this happens.
 */
#include "store/history_record.hpp"

#include "privacy/privacy.hpp"

namespace kivo::store {

SessionRecord history_record(const SessionRecord& record) {
    if (!record.settings.redaction_enabled) return record;
    SessionRecord copy = record;
    // Tested on the unmasked `record`, because the copy may no longer show the secret once masked.
    // One sensitive transcript, raw or corrected, is enough.
    bool sensitive = (record.raw_text && privacy::contains_sensitive(*record.raw_text)) ||
                     (record.corrected_text && privacy::contains_sensitive(*record.corrected_text));
    auto mask_text = [](std::optional<std::string>& text) {
        if (text) text = privacy::redact(*text);
    };
    auto mask_json = [](std::optional<Json>& value) {
        if (value) value = privacy::redact_json(std::move(*value));
    };
    mask_text(copy.raw_text);
    mask_text(copy.corrected_text);
    mask_text(copy.error);
    copy.context = privacy::redact_json(std::move(copy.context));
    mask_json(copy.collected_context);
    mask_json(copy.screen_vocabulary);
    if (sensitive) {
        copy.stt_metadata.reset();
    } else {
        mask_json(copy.stt_metadata);
    }
    mask_json(copy.llm_request);
    mask_json(copy.llm_response);
    return copy;
}

}  // namespace kivo::store
