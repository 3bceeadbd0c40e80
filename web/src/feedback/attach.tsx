// The optional history entry sent with a message: the entry, then whether
// its text and its recording go along.
import { entryLabel, recordingHint, transcriptText } from './logic';
import type { FeedbackStore } from './store';

export function Attachment({ store, id }: { store: FeedbackStore; id: string }) {
  const preview = store.preview;
  return (
    <details class="feedback-attach">
      <summary>Attach a history entry (optional)</summary>
      <label for={id}>History entry</label>
      <select id={id} value={store.entryId} onChange={(e) => void store.choose((e.currentTarget as HTMLSelectElement).value)}>
        <option value="">Choose an entry…</option>
        {store.entries.map((item) => (
          <option key={item.id} value={item.id}>
            {entryLabel(item)}
          </option>
        ))}
      </select>
      {store.cursor && (
        <button type="button" onClick={() => void store.loadEntries()}>
          Load older entries
        </button>
      )}
      {preview && (
        <div class="feedback-preview">
          <label class="check">
            <input
              type="checkbox"
              checked={store.includeText}
              onChange={(e) => store.setInclude('text', (e.currentTarget as HTMLInputElement).checked)}
            />
            Include raw and corrected text
          </label>
          <pre dir="auto">{transcriptText(preview.raw_text, preview.corrected_text)}</pre>
          <label class="check">
            <input
              type="checkbox"
              checked={store.includeAudio}
              disabled={!preview.audio_sha256}
              aria-describedby={`${id}-recording`}
              onChange={(e) => store.setInclude('audio', (e.currentTarget as HTMLInputElement).checked)}
            />
            Include audio recording
          </label>
          <p class="hint" id={`${id}-recording`}>
            {recordingHint(preview)}
          </p>
          {preview.audio_sha256 && <audio controls preload="none" src={`/api/audio/${encodeURIComponent(store.entryId)}`} />}
        </div>
      )}
    </details>
  );
}
