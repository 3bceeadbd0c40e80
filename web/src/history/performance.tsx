// The performance panel: the stored timing rows grouped by configuration.
import { useRef, useState } from 'preact/hooks';
import { client } from '../api';
import { Collapsible, download } from './detail';
import { localTime, performanceJsonl, statisticsGroups, tableDuration, TIMING_COLUMNS, type TimingRow } from './logic';

const STEP_COLUMNS: [string, string][] = [
  ['Audio', 'audio_duration_ms'],
  ['Start', 'capture_start_ms'],
  ['Finalize', 'finalize_ms'],
  ['WebSocket connect', 'websocket_connect_ms'],
  ['First partial', 'first_partial_ms'],
  ['STT after stop', 'stt_after_stop_ms'],
  ['STT', 'stt_ms'],
  ['Correction', 'correction_ms'],
  ['Paste', 'paste_ms'],
  ['Stop→ready', 'stop_to_ready_ms'],
  ['Stop→output', 'stop_to_output_ms'],
];

type Load = { state: 'idle' | 'loading' | 'failed'; rows: null; error: string } | { state: 'loaded'; rows: TimingRow[]; error: '' };

function Head({ labels }: { labels: string[] }) {
  return (
    <thead>
      <tr>
        {labels.map((label) => (
          <th scope="col" key={label}>
            {label}
          </th>
        ))}
      </tr>
    </thead>
  );
}

function Tables({ rows }: { rows: TimingRow[] }) {
  const groups = statisticsGroups(rows);
  return (
    <>
      <div class="table-scroll" role="region" aria-label="Performance by configuration" tabIndex={0}>
        <table class="stats-table">
          <Head labels={['Backend / STT / correction / reasoning', 'Build / capture', 'Output / total', ...TIMING_COLUMNS.map(([l]) => l)]} />
          <tbody>
            {groups.map((g, i) => (
              <tr key={i}>
                <td>{g.configuration}</td>
                <td>{g.build}</td>
                <td>
                  {g.delivered} / {g.total}
                </td>
                {g.timings.map((t, j) => (
                  <td key={j}>{t}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <p class="hint">
        p50 is the median; p95 is the 95th percentile (nearest rank). Stop-to-output measures dispatch, not confirmed insertion. Only
        successful output attempts contribute to comparison timings. Compare similar audio lengths; small samples vary considerably.
      </p>
      <Collapsible summary="Step timings · latest 50 sessions">
        {() => (
          <div class="table-scroll" role="region" aria-label="Step timings" tabIndex={0}>
            <table class="stats-table">
              <Head labels={['Time / session', 'Outcome', ...STEP_COLUMNS.map(([l]) => l)]} />
              <tbody>
                {rows.slice(0, 50).map((row, i) => (
                  <tr key={i}>
                    <td>
                      {localTime(row.timestamp)} · {String(row.session_id ?? '').slice(0, 8)}
                    </td>
                    <td>
                      {String(row.outcome ?? '')} · {String(row.capture_mode ?? '')}
                    </td>
                    {STEP_COLUMNS.map(([label, field]) => (
                      <td key={label}>{tableDuration(row[field])}</td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </Collapsible>
    </>
  );
}

export function PerformancePanel() {
  const [load, setLoad] = useState<Load>({ state: 'idle', rows: null, error: '' });
  const current = useRef(load);
  current.current = load;

  const open = async () => {
    const state = current.current.state;
    if (state === 'loading' || state === 'loaded') return;
    setLoad({ state: 'loading', rows: null, error: '' });
    try {
      const rows = await client.request<TimingRow[]>('/api/performance');
      setLoad({ state: 'loaded', rows: Array.isArray(rows) ? rows : [], error: '' });
    } catch (e) {
      setLoad({ state: 'failed', rows: null, error: (e as Error).message });
    }
  };

  const rows = load.state === 'loaded' ? load.rows : null;
  let line: string;
  if (load.state === 'failed') line = `Statistics unavailable: ${load.error}`;
  else if (!rows) line = 'Loading statistics…';
  else if (rows.length === 0)
    line = 'No performance samples yet. New dictations will appear here; historical missing timings are not reconstructed.';
  else line = `${rows.length} recorded sessions · ${localTime(rows[rows.length - 1].timestamp)} to ${localTime(rows[0].timestamp)}`;

  return (
    <Collapsible summary="Performance" id="performance-panel" summaryId="performance-title" onOpen={() => void open()}>
      {() => (
        <div class="performance-body">
          <p class="muted">
            Latest 1,000 sessions. Statistics stay on disk independently of text and audio retention. No dictation text, prompts, or
            application context are included.
          </p>
          <button
            type="button"
            disabled={!rows || rows.length === 0}
            onClick={() => rows && download('kivo-performance.jsonl', 'application/x-ndjson', performanceJsonl(rows))}
          >
            Export loaded statistics
          </button>
          <p role="status">{line}</p>
          {rows && rows.length > 0 && <Tables rows={rows} />}
        </div>
      )}
    </Collapsible>
  );
}
