#pragma once
// What of a session record the history may keep.

#include "store/session_record.hpp"

namespace kivo::store {

// The copy of `record` that may be stored in the history: transcripts, error,
// context and model exchanges masked, speech-to-text metadata dropped when a
// transcript held a secret. Unchanged when the snapshot turns redaction off.
SessionRecord history_record(const SessionRecord& record);

}  // namespace kivo::store
