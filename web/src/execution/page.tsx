// The voice-actions page: the switches and planning settings, saved by the
// settings store, and the note-capture tool, saved first inside each of its
// saves through the tool's own route.
import { useEffect, useId, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { client, json, toApiError } from '../api';
import { handFocus } from '../focus';
import { Observable, useObserved } from '../observable';
import { useSaveWhenBack } from '../reconnect';
import { saveIndicator, useSettings, type SettingsStore } from '../store/settings';
import type { Draft } from '../store/draft';
import { useRouter } from '../shell/router';
import { Alert, Card, Loading, PageHeading, SelectField, StateIndicator, Switch, SwitchRow, TextArea, TextField } from '../ui';
import {
  customTools,
  EXAMPLE_DEFINITION,
  shortcutChord,
  keptLabel,
  keptText,
  shortcutLine,
  textsOverStored,
  toolSave,
  type CaptureNoteTool,
  type CatalogReply,
  type ToolField,
  type Kept,
} from './logic';
import './execution.css';

const TOOL_PATH = '/api/execution/capture-note';
const REASONING = ['none', 'low', 'medium', 'high'].map((value) => ({ value, label: value }));

// What the page holds beside the settings: read by the store's save at any
// time, so kept in one object rather than in render state.
class ToolState extends Observable {
  catalog: CatalogReply | null = null;
  tool: CaptureNoteTool | null = null;
  fields: Record<ToolField, string> = { instructions: '', file: '' };
  // The tool and the catalog load apart: one invalid definition in the
  // folder must not take the note tool's controls with it.
  toolError = '';
  catalogError = '';
  // The folder of the definitions, also told by a refused catalog.
  directory = '';
  // The user's texts and settings that "Reload" replaced by the stored
  // ones, kept in view to copy or put back; null when there are none.
  replaced: Kept | null = null;
  // Edits of each field, and the count when the tool was last read or saved:
  // a field whose count moved since holds the user's text, not the tool's.
  private edits: Record<ToolField, number> = { instructions: 0, file: 0 };
  private seen: Record<ToolField, number> = { instructions: 0, file: 0 };

  constructor(private readonly settings: SettingsStore) {
    super();
  }

  load(all: boolean): Promise<void> {
    return Promise.all([this.loadTool(all), this.loadCatalog()]).then(() => undefined);
  }

  // The store's beforeSave: answers whether the tool was saved; a failure
  // fails the whole save.
  readonly save = async (): Promise<boolean> => {
    const request = toolSave(this.tool, this.fields.instructions, this.fields.file);
    if (!request) return false;
    const edits = { ...this.edits };
    const tool = await client.request<CaptureNoteTool>(TOOL_PATH, {
      method: 'PUT',
      body: json(request.body),
      headers: request.headers,
      mutation: true,
    });
    this.tool = tool;
    this.seen = edits;
    if (this.edits.file === edits.file) this.fields.file = tool.file ?? '';
    this.changed();
    return true;
  };

  // After a failed save: the tool's current revision, and its values in the
  // fields left alone since the last reply.
  async reread(): Promise<void> {
    this.take(await client.request<CaptureNoteTool>(TOOL_PATH), false);
    this.changed();
  }

  // Whether a field holds text the user typed since the tool was last read
  // or saved.
  get edited(): boolean {
    return this.edits.instructions !== this.seen.instructions || this.edits.file !== this.seen.file;
  }

  // The tool as stored, in every field; what the user had typed over it stays
  // in view. Answers whether the tool was read.
  async reloadStored(): Promise<boolean> {
    try {
      const tool = await client.request<CaptureNoteTool>(TOOL_PATH);
      this.keep({ tool: textsOverStored(tool, this.fields), settings: {} });
      this.take(tool, true);
      this.toolError = '';
      return true;
    } catch (e) {
      this.toolError = (e as Error).message;
      return false;
    } finally {
      this.changed();
    }
  }

  // Settings values that a reload of the settings replaced, kept beside the
  // tool's texts.
  keepSettings(settings: Draft): void {
    this.keep({ tool: {}, settings });
    this.changed();
  }

  private keep(more: Kept) {
    if (Object.keys(more.tool).length === 0 && Object.keys(more.settings).length === 0) return;
    const kept = this.replaced ?? { tool: {}, settings: {} };
    this.replaced = { tool: { ...kept.tool, ...more.tool }, settings: { ...kept.settings, ...more.settings } };
  }

  // The replaced texts back in their fields, to be saved over the stored
  // ones: the user's choice to override them.
  reapply(): void {
    const mine = this.replaced ?? { tool: {}, settings: {} };
    this.replaced = null;
    for (const [field, value] of Object.entries(mine.tool) as [ToolField, string][]) this.edit(field, value);
    if (Object.keys(mine.settings).length > 0) this.settings.update(mine.settings);
    this.changed();
  }

  dismissReplaced(): void {
    this.replaced = null;
    this.changed();
  }

  edit(field: ToolField, value: string): void {
    this.fields[field] = value;
    this.edits[field] += 1;
    this.changed();
    this.settings.markDirty();
  }

  // Takes a tool reply into the fields the user has not edited since the
  // last reply (all of them with `all`).
  private take(tool: CaptureNoteTool, all: boolean) {
    this.tool = tool;
    const values: Record<ToolField, string> = { instructions: tool.description ?? '', file: tool.file ?? '' };
    for (const field of ['instructions', 'file'] as ToolField[]) {
      if (all || this.edits[field] === this.seen[field]) {
        this.fields[field] = values[field];
        this.seen[field] = this.edits[field];
      }
    }
  }

  private async loadTool(all: boolean) {
    try {
      this.take(await client.request<CaptureNoteTool>(TOOL_PATH), all);
      this.toolError = '';
    } catch (e) {
      this.toolError = (e as Error).message;
    }
    this.changed();
  }

  private async loadCatalog() {
    try {
      this.catalog = await client.request<CatalogReply>('/api/execution/catalog');
      this.directory = this.catalog.directory ?? '';
      this.catalogError = '';
    } catch (e) {
      const error = toApiError(e);
      this.catalog = null;
      this.catalogError = error.message;
      const directory = (error.body as { directory?: unknown } | undefined)?.directory;
      if (typeof directory === 'string') this.directory = directory;
    }
    this.changed();
  }
}

function EnabledCard({ shortcut }: { shortcut: { chord: string | null; line: string } }) {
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
        {shortcut.chord !== null ? (
          <kbd class="keycap" id="execution-shortcut">
            {shortcut.chord}
          </kbd>
        ) : (
          <span class="muted" id="execution-shortcut">
            {shortcut.line}
          </span>
        )}
      </div>
      <p class="execution-example">“Save a note: try a shorter onboarding flow.”</p>
      <p class="hint">→ Appends a note to your Markdown file.</p>
    </Card>
  );
}

function ToolEditor({ tool, state }: { tool: CaptureNoteTool | null; state: ToolState }) {
  const id = useId();
  if (!tool) return state.toolError ? null : <Loading label="Loading the capture-note tool…" />;
  if (!tool.installed) return <p>Capture note is not installed.</p>;
  return (
    <div class="field tool-editor">
      <label for={id}>capture_note · included tool</label>
      <p class="hint" id={`${id}-about`}>
        These instructions tell the model when to capture a note and what to write.
      </p>
      <textarea
        id={id}
        data-field="capture-note-instructions"
        dir="auto"
        rows={6}
        aria-describedby={`${id}-about`}
        value={state.fields.instructions}
        onInput={(e) => state.edit('instructions', (e.currentTarget as HTMLTextAreaElement).value)}
      />
      {tool.definition && (
        <p class="hint">
          <code>{tool.definition}</code>
        </p>
      )}
    </div>
  );
}

// "Reload" after a refused save: the tool and the settings as stored, in
// every field, and nothing saved: what the user had typed over them stays in
// view, to copy or to put back (which is then the user's choice to save it
// over the other writer's change).
async function reloadStored(state: ToolState, settings: SettingsStore): Promise<void> {
  const [, mine] = await Promise.all([state.reloadStored(), settings.reloadStored()]);
  if (mine) state.keepSettings(mine);
}

const REPLACED_TITLE = 'replaced-texts-title';

// A button that goes with what it did (Reload with the refusal it answered,
// the kept texts' buttons with their card) hands the focus on, after the
// render that follows: to the texts a reload replaced, else to the tool's
// instructions, else to the form's first control.
function handFocusOn(button: HTMLElement) {
  setTimeout(() => {
    const shown = (el: Element | null | undefined) => (el instanceof HTMLElement && el.getClientRects().length > 0 ? el : null);
    const form = document.getElementById('actions-form');
    handFocus(button, [
      document.getElementById(REPLACED_TITLE),
      shown(document.querySelector('[data-field="capture-note-instructions"]')),
      shown(form?.querySelector('input, textarea, select, button')),
    ]);
  });
}

// What the user had typed before "Reload" showed the stored values.
function ReplacedTexts({ state, kept }: { state: ToolState; kept: Kept }) {
  const id = useId();
  const card = useRef<HTMLElement>(null);
  // Shown while the focus stays elsewhere (the header's refresh): brought
  // into view rather than left below the fold.
  useLayoutEffect(() => {
    if (!card.current?.contains(document.activeElement)) card.current?.scrollIntoView({ block: 'nearest' });
  }, []);
  const entries: [string, string | number | boolean][] = [...Object.entries(kept.tool), ...Object.entries(kept.settings)];
  return (
    <section class="card replaced-texts" aria-labelledby={REPLACED_TITLE} ref={card}>
      <h3 id={REPLACED_TITLE} tabIndex={-1}>
        Your text before reloading
      </h3>
      <p class="hint">The fields above show what is stored. Copy from here, or put your text back to save it over the stored one.</p>
      {entries.map(([key, value]) => (
        <div class="field" key={key}>
          <label for={`${id}-${key}`}>{keptLabel(key)}</label>
          {key === 'instructions' || key === 'execution_prompt' ? (
            <textarea id={`${id}-${key}`} dir="auto" rows={4} readOnly value={keptText(value)} />
          ) : (
            <input id={`${id}-${key}`} dir="auto" readOnly value={keptText(value)} />
          )}
        </div>
      ))}
      <div class="actions">
        <button
          type="button"
          onClick={(event) => {
            handFocusOn(event.currentTarget);
            state.reapply();
          }}
        >
          Use my text
        </button>
        <button
          type="button"
          onClick={(event) => {
            handFocusOn(event.currentTarget);
            state.dismissReplaced();
          }}
        >
          Dismiss
        </button>
      </div>
    </section>
  );
}

function ActionsForm({ state }: { state: ToolState }) {
  const settings = useSettings();
  const router = useRouter();
  const { draft } = settings;
  const tool = state.tool;
  const text = (key: string) => String(draft[key] ?? '');
  const flag = (key: string) => draft[key] === true;
  const at = (key: string, immediate = false) => (value: string | boolean) => settings.update({ [key]: value }, { immediate });
  const extensions = customTools(state.catalog);

  // A save that never reached the daemon is made again as it was, under the
  // revisions the edits were made from: a change saved elsewhere meanwhile
  // (the tool's file edited by hand while the daemon was away) then refuses
  // it with its sentence instead of being written over. A retry after such a
  // refusal is the user's answer to it: it reads the new revisions, keeping
  // the fields the user edited.
  const retry = async () => {
    // A reload that failed shows its own message; the save then retries
    // with the revision the page has.
    if (settings.unreachableFailure === 0 && (await settings.reload()) && state.tool?.installed) {
      try {
        await state.reread();
      } catch {
        // The save below reports what is wrong.
      }
    }
    await settings.save({ forceDirty: true });
  };
  useSaveWhenBack(settings.unreachableFailure, retry);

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
          value={state.fields.file}
          onInput={(value) => state.edit('file', value)}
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
          Add a tool definition to <code id="tools-directory">{state.directory}</code>. It becomes available on your next request.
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
          <button
            type="button"
            onClick={(event) => {
              const button = event.currentTarget;
              void reloadStored(state, settings).then(() => handFocusOn(button));
            }}
          >
            Reload
          </button>
          <p class="hint">Changes stay on screen until you retry or edit again.</p>
        </div>
      )}
      {state.replaced && <ReplacedTexts state={state} kept={state.replaced} />}
    </form>
  );
}

export function ExecutionPage() {
  const settings = useSettings();
  const router = useRouter();
  const state = useObserved(useMemo(() => new ToolState(settings), [settings]));
  const [shortcut, setShortcut] = useState<{ reply: { execution?: unknown } | null; failed: boolean }>({ reply: null, failed: false });

  useEffect(() => {
    let gone = false;
    void state.load(true);
    client
      .request<{ execution?: unknown }>('/api/shortcuts')
      .then((reply) => !gone && setShortcut({ reply, failed: false }))
      .catch(() => !gone && setShortcut({ reply: null, failed: true }));
    settings.setBeforeSave(state.save);
    router.registerLeaveGuard(() => settings.save());
    // After a refused save the header's refresh is the answer "Reload" gives.
    router.registerRefresh(() => (settings.saveState === 'error' && settings.error ? reloadStored(state, settings) : state.load(false)));
    const warn = (event: BeforeUnloadEvent) => {
      if (settings.hasPendingChanges()) event.preventDefault();
    };
    window.addEventListener('beforeunload', warn);
    // Another window or an editor may have saved the tool meanwhile: a
    // window coming back with nothing edited reads it again (the settings
    // store does the same for the settings), so its next save is not refused.
    const onFocus = () => {
      if (!settings.hasPendingChanges() && !state.edited && !settings.error) void state.load(false);
    };
    window.addEventListener('focus', onFocus);
    return () => {
      gone = true;
      window.removeEventListener('focus', onFocus);
      settings.setBeforeSave(null);
      router.registerLeaveGuard(null);
      router.registerRefresh(null);
      window.removeEventListener('beforeunload', warn);
    };
  }, []);

  const indicator = saveIndicator(settings);
  const heading = settings.error ? (
    <Alert>{settings.error}</Alert>
  ) : state.toolError || state.catalogError ? (
    <Alert>{state.toolError || state.catalogError}</Alert>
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
          <EnabledCard
            shortcut={{ chord: shortcutChord(shortcut.reply, shortcut.failed), line: shortcutLine(shortcut.reply, shortcut.failed) }}
          />
          <ActionsForm state={state} />
        </>
      )}
    </div>
  );
}
