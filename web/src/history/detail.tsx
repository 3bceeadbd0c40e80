// What the inspector shows for one stored session.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { client, json } from '../api';
import { copyText } from '../clipboard';
import { useToasts } from '../shell/toast';
import {
  decisionLine,
  diffNote,
  diffTexts,
  scoreHelp,
  shortDuration,
  sttModelOf,
  thresholdOf,
  tokenChips,
} from './logic';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);

// A section whose content exists only while it is open.
export function Collapsible(props: { summary: string; id?: string; summaryId?: string; onOpen?(): void; children: () => ComponentChildren }) {
  const [open, setOpen] = useState(false);
  return (
    <details
      id={props.id}
      class="collapsible"
      open={open}
      onToggle={(e) => {
        const now = (e.currentTarget as HTMLDetailsElement).open;
        setOpen(now);
        if (now) props.onOpen?.();
      }}
    >
      <summary id={props.summaryId}>{props.summary}</summary>
      {open && props.children()}
    </details>
  );
}

export const indented = (value: unknown) => JSON.stringify(value, null, 2);

function JsonBlock({ value }: { value: unknown }) {
  return <pre class="json">{indented(value)}</pre>;
}

// Offers `body` as a download; the temporary link goes after a second.
export function download(name: string, type: string, body: string) {
  const url = URL.createObjectURL(new Blob([body], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function FlagButton({ record, onChanged }: { record: Obj; onChanged(id: string, flagged: boolean): void }) {
  const { showToast } = useToasts();
  const [flagged, setFlagged] = useState(record.bookmarked === true);
  const [busy, setBusy] = useState(false);
  const id = String(record.id);
  return (
    <button
      type="button"
      aria-pressed={flagged}
      disabled={busy}
      onClick={async () => {
        setBusy(true);
        try {
          const reply = await client.request<{ bookmarked: boolean }>(`/api/history/${encodeURIComponent(id)}/bookmark`, {
            method: 'PUT',
            body: json({ bookmarked: !flagged }),
            mutation: true,
          });
          const now = reply.bookmarked === true;
          setFlagged(now);
          onChanged(id, now);
          showToast(now ? 'Dictation flagged' : 'Dictation unflagged');
        } catch (e) {
          showToast((e as Error).message);
        } finally {
          setBusy(false);
        }
      }}
    >
      {flagged ? 'Unflag' : 'Flag'}
    </button>
  );
}

function TokenConfidence({ record }: { record: Obj }) {
  const threshold = thresholdOf(record);
  const { provider, chips } = tokenChips(record.stt_metadata, threshold);
  return (
    <section class="detail-section">
      <h3>Token confidence</h3>
      <p>{decisionLine(record)}</p>
      <Collapsible summary="How to read these scores">{() => <p class="muted">{scoreHelp(provider)}</p>}</Collapsible>
      {chips.length === 0 ? (
        <p class="muted">No token confidence values recorded.</p>
      ) : (
        <ul class="chips-list" aria-label="Tokens">
          {chips.map((chip, i) => (
            <li key={i} class={`token-chip tone-${chip.tone}`} title={chip.title} aria-label={chip.label}>
              <span class="token-text">{JSON.stringify(chip.text)}</span> <span class="token-score">{chip.shown}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Facts({ record }: { record: Obj }) {
  const settings = isObj(record.settings) ? record.settings : {};
  const execution = record.mode === 'execution';
  const facts: [string, string][] = [
    ['STT', shortDuration(record.stt_ms)],
    ['STT backend', text(settings.stt_backend) ?? 'soniox'],
    ['STT model', sttModelOf(settings) || '—'],
    execution
      ? ['Execution model', text(settings.execution_model) ?? text(settings.llm_model) ?? '—']
      : ['Correction model', text(settings.llm_model) ?? '—'],
    [execution ? 'Planning' : 'Correction', shortDuration(record.correction_ms)],
    ['Stop → ready', shortDuration(record.stop_to_ready_ms)],
    ['Delivery', text(record.delivery) ?? '—'],
  ];
  if (text(record.error)) facts.push(['Error', String(record.error)]);
  return (
    <p class="facts">
      {facts.map(([label, value]) => (
        <span key={label} class="fact">
          <span class="fact-label">{label}</span> {value}
        </span>
      ))}
    </p>
  );
}

function Difference({ record }: { record: Obj }) {
  const raw = record.raw_text;
  const corrected = record.corrected_text;
  const pieces = diffTexts(typeof raw === 'string' ? raw : '', typeof corrected === 'string' ? corrected : '');
  return (
    <section class="detail-section" aria-label="Differences between raw and corrected text">
      <h3>Raw → corrected diff</h3>
      <p class="muted">{diffNote(raw, corrected)}</p>
      <div class="diff-line" dir="auto" role="group" aria-label="Inline transcript changes">
        {pieces.map((piece, i) =>
          piece.kind === 'removed' ? (
            <del key={i} role="group" aria-label={`Removed text: ${piece.text}`}>
              {piece.text}
            </del>
          ) : piece.kind === 'added' ? (
            <ins key={i} role="group" aria-label={`Added text: ${piece.text}`}>
              {piece.text}
            </ins>
          ) : (
            <span key={i}>{piece.text}</span>
          ),
        )}
      </div>
    </section>
  );
}

function ExecutionPlan({ record }: { record: Obj }) {
  const plan = isObj(record.execution_plan) ? record.execution_plan : null;
  const result = isObj(record.execution_result) ? record.execution_result : null;
  const calls = plan && Array.isArray(plan.calls) ? plan.calls : [];
  const outcomes = result && Array.isArray(result.outcomes) ? result.outcomes : [];
  return (
    <section class="detail-section">
      <h3>Execution plan</h3>
      <p>{(plan && text(plan.summary)) ?? 'No plan returned.'}</p>
      <ol class="plan-steps">
        {calls.map((call, i) => {
          const c = isObj(call) ? call : {};
          const outcome = i < outcomes.length && isObj(outcomes[i]) ? (outcomes[i] as Obj) : null;
          let line = 'No result recorded for this step.';
          if (outcome) {
            const status = text(outcome.status) ?? (outcome.ok === true ? 'Succeeded' : 'Failed');
            const exit = outcome.exit_code !== undefined && outcome.exit_code !== null ? ` · exit ${outcome.exit_code}` : '';
            line = `Execution result: ${status}${exit}`;
          }
          return (
            <li key={i}>
              <p>
                {i + 1}. {String(c.name ?? '')}
              </p>
              <p class="muted">{line}</p>
              {c.arguments !== undefined && c.arguments !== null && (
                <Collapsible summary="Arguments">{() => <JsonBlock value={c.arguments} />}</Collapsible>
              )}
              {outcome && <Collapsible summary="Step output">{() => <JsonBlock value={outcome} />}</Collapsible>}
            </li>
          );
        })}
      </ol>
      {!result && <p class="muted">No result recorded; inspect status before retrying.</p>}
      <Collapsible summary="Full execution plan">
        {() => (plan ? <JsonBlock value={record.execution_plan} /> : <p class="muted">No data recorded.</p>)}
      </Collapsible>
      <Collapsible summary="Execution result">
        {() => (result ? <JsonBlock value={record.execution_result} /> : <p class="muted">No data recorded.</p>)}
      </Collapsible>
    </section>
  );
}

function Observations({ record }: { record: Obj }) {
  const { showToast } = useToasts();
  const metadata = record.stt_metadata;
  const id = String(record.id);
  return (
    <section class="detail-section">
      <Collapsible summary="Provider observations and confidences">{() => <JsonBlock value={metadata} />}</Collapsible>
      <div class="actions">
        <button
          type="button"
          onClick={async () => {
            try {
              await copyText(indented(metadata));
              showToast('Provider observations copied');
            } catch {
              showToast('Clipboard access was unavailable');
            }
          }}
        >
          Copy raw JSON
        </button>
        <button
          type="button"
          onClick={() => download(`kivo-${id}-provider-observations.json`, 'application/json', `${indented(metadata)}\n`)}
        >
          Export raw JSON
        </button>
      </div>
    </section>
  );
}

export function SessionDetail({ record, onBookmarkChanged }: { record: Obj; onBookmarkChanged(id: string, flagged: boolean): void }) {
  const execution = record.mode === 'execution';
  const comment = text(record.bookmark_comment);
  return (
    <div class="session-detail">
      <FlagButton record={record} onChanged={onBookmarkChanged} />
      <section class="detail-section">
        <h3>Raw transcript</h3>
        <p class="transcript" dir="auto">{text(record.raw_text) ?? '—'}</p>
      </section>
      {execution ? (
        <ExecutionPlan record={record} />
      ) : (
        <section class="detail-section">
          <h3>Corrected text</h3>
          <p class="transcript" dir="auto">{text(record.corrected_text) ?? '—'}</p>
        </section>
      )}
      {comment && (
        <section class="detail-section">
          <h3>Flag comment</h3>
          <p>{comment}</p>
        </section>
      )}
      <TokenConfidence record={record} />
      <Facts record={record} />
      {!execution && <Difference record={record} />}
      {!execution && (
        <Collapsible summary="Correction LLM request and response">
          {() =>
            record.llm_request === undefined || record.llm_request === null ? (
              <p class="muted">No automatic correction LLM exchange was recorded for this entry.</p>
            ) : (
              <>
                <h4>Exact JSON request body attempted</h4>
                <JsonBlock value={record.llm_request} />
                <h4>Exact decoded JSON response returned</h4>
                {record.llm_response === undefined || record.llm_response === null ? (
                  <p class="muted">The request was attempted, but no safe decoded JSON response was available.</p>
                ) : (
                  <JsonBlock value={record.llm_response} />
                )}
              </>
            )
          }
        </Collapsible>
      )}
      <Collapsible summary="Full stored session record">{() => <JsonBlock value={record} />}</Collapsible>
      {record.stt_metadata !== undefined && record.stt_metadata !== null && <Observations record={record} />}
      {record.audio_retained === true && (
        <p>
          <a href={`/api/audio/${encodeURIComponent(String(record.id))}`} target="_blank" rel="noopener">
            Play retained audio
          </a>
        </p>
      )}
    </div>
  );
}
