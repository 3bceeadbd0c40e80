// The voice-actions page: the switches and planning settings, saved by the
// settings store, and the note-capture tool, saved first inside each of its
// saves through the tool's own route.
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { client, json } from '../api';
import { saveIndicator, useSettings, type SettingsStore } from '../settings/store';
import { useRouter } from '../shell/router';
import { Alert, Card, Loading, PageHeading, SelectField, StateIndicator, Switch, SwitchRow, TextArea, TextField } from '../ui';
import {
  customTools,
  EXAMPLE_DEFINITION,
  shortcutLine,
  toolSave,
  type CaptureNoteTool,
  type CatalogReply,
} from './logic';
import './execution.css';

const TOOL_PATH = '/api/execution/capture-note';
const REASONING = ['none', 'low', 'medium', 'high'].map((value) => ({ value, label: value }));

type ToolField = 'instructions' | 'file';

// What the page holds beside the settings: read by the store's save at any
// time, so kept in one object rather than in render state.
interface Inner {
  catalog: CatalogReply | null;
  tool: CaptureNoteTool | null;
  fields: Record<ToolField, string>;
  // Edits of each field, and the count when the tool was last read or saved:
  // a field whose count moved since holds the user's text, not the tool's.
  edits: Record<ToolField, number>;
  seen: Record<ToolField, number>;
  loadError: string;
}

function useToolState() {
  const [, setVersion] = useState(0);
  const s = useRef<Inner>({
    catalog: null,
    tool: null,
    fields: { instructions: '', file: '' },
    edits: { instructions: 0, file: 0 },
    seen: { instructions: 0, file: 0 },
    loadError: '',
  }).current;
  const changed = () => setVersion((v) => v + 1);

  // Takes a tool reply into the fields the user has not edited since the
  // last reply (all of them with `all`).
  const take = (tool: CaptureNoteTool, all: boolean) => {
    s.tool = tool;
    const values: Record<ToolField, string> = { instructions: tool.description ?? '', file: tool.file ?? '' };
    for (const field of ['instructions', 'file'] as ToolField[]) {
      if (all || s.edits[field] === s.seen[field]) {
        s.fields[field] = values[field];
        s.seen[field] = s.edits[field];
      }
    }
  };

  const load = async (all: boolean) => {
    try {
      const [catalog, tool] = await Promise.all([
        client.request<CatalogReply>('/api/execution/catalog'),
        client.request<CaptureNoteTool>(TOOL_PATH),
      ]);
      s.catalog = catalog;
      take(tool, all);
      s.loadError = '';
    } catch (e) {
      s.loadError = (e as Error).message;
    }
    changed();
  };

  // The store's beforeSave: answers whether the tool was saved; a failure
  // fails the whole save.
  const save = async (): Promise<boolean> => {
    const request = toolSave(s.tool, s.fields.instructions, s.fields.file);
    if (!request) return false;
    const edits = { ...s.edits };
    const tool = await client.request<CaptureNoteTool>(TOOL_PATH, {
      method: 'PUT',
      body: json(request.body),
      headers: request.headers,
      mutation: true,
    });
    s.tool = tool;
    s.seen = edits;
    if (s.edits.file === edits.file) s.fields.file = tool.file ?? '';
    changed();
    return true;
  };

  // After a failed save: the tool's current revision, and its values in the
  // fields left alone since the last reply.
  const reread = async () => {
    take(await client.request<CaptureNoteTool>(TOOL_PATH), false);
    changed();
  };

  const edit = (field: ToolField, value: string, settings: SettingsStore) => {
    s.fields[field] = value;
    s.edits[field] += 1;
    changed();
    settings.markDirty();
  };

  return { s, load, save, reread, edit };
}

function EnabledCard({ shortcut }: { shortcut: string }) {
  const settings = useSettings();
  const on = settings.draft.execution_enabled === true;
  const id = useId();
  return (
    <Card>
      <div class="execution-switch">
        <Switch
          id="execution-enabled"
          checked={on}
          labelledBy={`${id}-label`}
          onChange={(value) => settings.update({ execution_enabled: value }, { immediate: true })}
        />
        <span class="switch-label" id={`${id}-label`}>
          {on ? 'Enabled' : 'Disabled'}
        </span>
        <kbd class="keycap" id="execution-shortcut">
          {shortcut}
        </kbd>
      </div>
      <p class="execution-example">“Save a note: try a shorter onboarding flow.”</p>
      <p class="hint">→ Appends a note to your Markdown file.</p>
    </Card>
  );
}

function ToolEditor({ tool, state }: { tool: CaptureNoteTool | null; state: ReturnType<typeof useToolState> }) {
  const settings = useSettings();
  const id = useId();
  if (!tool) return state.s.loadError ? null : <Loading label="Loading the capture-note tool…" />;
  if (!tool.installed) return <p>Capture note is not installed.</p>;
  return (
    <div class="field tool-editor">
      <label for={id}>capture_note · included tool</label>
      <p class="hint" id={`${id}-about`}>
        These instructions tell the model when to capture a note and what to write.
      </p>
      <textarea
        id={id}
        rows={6}
        aria-describedby={`${id}-about`}
        value={state.s.fields.instructions}
        onInput={(e) => state.edit('instructions', (e.currentTarget as HTMLTextAreaElement).value, settings)}
      />
      {tool.definition && (
        <p class="hint">
          <code>{tool.definition}</code>
        </p>
      )}
    </div>
  );
}

function ActionsForm({ state }: { state: ReturnType<typeof useToolState> }) {
  const settings = useSettings();
  const router = useRouter();
  const { draft } = settings;
  const { s } = state;
  const tool = s.tool;
  const text = (key: string) => String(draft[key] ?? '');
  const flag = (key: string) => draft[key] === true;
  const at = (key: string, immediate = false) => (value: string | boolean) => settings.update({ [key]: value }, { immediate });
  const extensions = customTools(s.catalog);

  const retry = async () => {
    // A reload that failed shows its own message; the save then retries
    // with the revision the page has.
    if ((await settings.reload()) && s.tool?.installed) {
      try {
        await state.reread();
      } catch {
        // The save below reports what is wrong.
      }
    }
    await settings.save({ forceDirty: true });
  };

  return (
    <form
      id="actions-form"
      onSubmit={(event) => {
        event.preventDefault();
        void settings.save({ forceDirty: true });
      }}
    >
      <Card title="Actions">
        <SwitchRow
          label="Capture note"
          checked={flag('execution_notes_enabled')}
          disabled={!tool?.installed}
          onChange={at('execution_notes_enabled', true)}
        />
        <TextField
          label="Notes file"
          placeholder="~/kivo.md"
          disabled={typeof tool?.file !== 'string'}
          value={s.fields.file}
          onInput={(value) => state.edit('file', value, settings)}
          hint={
            <>
              Uses the included <code>capture_note</code> tool. Edit its instructions below.
            </>
          }
        />
        <SwitchRow
          label="Open apps & websites"
          hint="“Open Firefox.”"
          checked={flag('execution_desktop_enabled')}
          onChange={at('execution_desktop_enabled', true)}
        />
        <SwitchRow
          label="Run shell commands"
          hint="Runs model-written commands with your account’s access."
          checked={flag('execution_shell_enabled')}
          onChange={at('execution_shell_enabled', true)}
        />
      </Card>
      <details class="card" id="custom-tools">
        <summary>Installed Custom Tools</summary>
        <p>
          Add a tool definition to <code id="tools-directory">{s.catalog?.directory ?? ''}</code>. It becomes available on your
          next request.
        </p>
        <ToolEditor tool={tool} state={state} />
        {extensions.length > 0 && (
          <ul class="custom-tools">
            {extensions.map((extension) => (
              <li key={extension.name}>
                <code>{extension.name}</code> <span class="muted">{extension.description}</span>
              </li>
            ))}
          </ul>
        )}
        <ol>
          <li>Write or install a local program that performs the action.</li>
          <li>Create a JSON definition with its name, description, command, and accepted arguments.</li>
          <li>
            For arguments, enable <code>stdin_json</code> and make the program read JSON from standard input.
          </li>
        </ol>
        <pre class="tool-example">{EXAMPLE_DEFINITION}</pre>
        <p class="muted">Only install tools you trust: local programs run with your access. Remove a definition to disable it.</p>
      </details>
      <details class="card">
        <summary>Planning &amp; shortcut</summary>
        <TextField label="Cerebras model" value={text('execution_model')} onInput={at('execution_model')} />
        <TextField
          type="number"
          label="Planning timeout (seconds)"
          min={1}
          max={600}
          value={text('execution_timeout_secs')}
          onInput={at('execution_timeout_secs')}
        />
        <SelectField label="Reasoning" value={text('execution_reasoning')} options={REASONING} onChange={at('execution_reasoning')} />
        <TextArea label="Instructions" rows={6} value={text('execution_prompt')} onInput={at('execution_prompt')} />
        <p class="muted">Soniox transcribes your speech; Cerebras plans the action. Both keys are required.</p>
        <p>
          <a
            href="/#shortcut-title"
            onClick={(event) => {
              if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
              event.preventDefault();
              void router.navigate('settings', { href: '/#shortcut-title' });
            }}
          >
            Configure the shortcut in Settings.
          </a>
        </p>
        <p class="muted">Tap to start/stop; hold to talk.</p>
      </details>
      {settings.saveState === 'error' && settings.error && (
        <div class="actions">
          <button type="button" onClick={() => void retry()}>
            Retry save
          </button>
          <p class="hint">Changes stay on screen until you retry or edit again.</p>
        </div>
      )}
    </form>
  );
}

export function ExecutionPage() {
  const settings = useSettings();
  const router = useRouter();
  const state = useToolState();
  const [shortcut, setShortcut] = useState<{ reply: { execution?: unknown } | null; failed: boolean }>({ reply: null, failed: false });
  const latest = useRef(settings);
  latest.current = settings;

  useEffect(() => {
    let gone = false;
    void state.load(true);
    client
      .request<{ execution?: unknown }>('/api/shortcuts')
      .then((reply) => !gone && setShortcut({ reply, failed: false }))
      .catch(() => !gone && setShortcut({ reply: null, failed: true }));
    settings.setBeforeSave(state.save);
    router.registerLeaveGuard(() => latest.current.save());
    router.registerRefresh(() => state.load(false));
    const warn = (event: BeforeUnloadEvent) => {
      if (latest.current.hasPendingChanges()) event.preventDefault();
    };
    window.addEventListener('beforeunload', warn);
    return () => {
      gone = true;
      settings.setBeforeSave(null);
      router.registerLeaveGuard(null);
      router.registerRefresh(null);
      window.removeEventListener('beforeunload', warn);
    };
  }, []);

  const indicator = saveIndicator(settings);
  const heading = settings.error ? (
    <Alert>{settings.error}</Alert>
  ) : state.s.loadError ? (
    <Alert>{state.s.loadError}</Alert>
  ) : (
    <StateIndicator id="execution-state" state={indicator.state} label={indicator.label} />
  );

  return (
    <div class="execution-page">
      <PageHeading title="Voice actions" hint="Say what you want. Kivo chooses an available tool and runs it." actions={heading} />
      {!settings.ready ? (
        settings.loadError ? (
          <Card>
            <Alert>{settings.loadError}</Alert>
            <button type="button" onClick={() => void settings.reload()}>
              Retry
            </button>
          </Card>
        ) : (
          <Loading />
        )
      ) : (
        <>
          <EnabledCard shortcut={shortcutLine(shortcut.reply, shortcut.failed)} />
          <ActionsForm state={state} />
        </>
      )}
    </div>
  );
}
