// The composer page's store: it follows the daemon's draft by polling, saves
// the user's typing a moment after it stops, and inserts or discards the
// draft. Every write carries the revision the field's text is based on.
import { client, isUnreachable, json } from '../api';
import { onPageLeave } from '../leave';
import { Observable } from '../observable';
import { Poll } from '../poll';
import { sameJson } from '../shell/pages';
import {
  applySaved,
  applyState,
  canInsert,
  canSave,
  DISCARDED,
  EMPTY_VIEW,
  isBusy,
  readState,
  resolveConflict,
  typed,
  type View,
} from './logic';

export const POLL_INTERVAL_MS = 500;
export const SAVE_DELAY_MS = 250;

const post = (path: string, body?: unknown, keepalive = false) =>
  client.request(path, { method: 'POST', body: body === undefined ? undefined : json(body), mutation: true, keepalive });

export class ComposerStore extends Observable {
  view: View = EMPTY_VIEW;
  loaded = false; // the first poll answered
  saving = false;
  sending = false;
  closing = false;
  stopped = false;
  note = '';
  // Set when the field took the daemon's draft; the page moves the caret to
  // its end (when the field has the focus) and clears it.
  caretToEnd = false;

  private readonly poller = new Poll(() => this.poll(), POLL_INTERVAL_MS, { afterEnd: true });
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  // Moves when a write starts and when it ends: a poll that overlapped one
  // may carry a state from before it and is not applied.
  private writes = 0;
  // The draft lives in the daemon's memory only: a daemon that restarted
  // has none, and its "no draft" must not take the shown one off the page.
  // The token of the daemon that showed the draft (another after a
  // restart), and whether a poll found no daemon since.
  private daemon: { id: string; token: string | null } | null = null;
  private unreachable = false;
  private leaving: (() => void) | null = null;

  constructor(private readonly closeWindow: () => void = () => window.close()) {
    super();
  }

  start() {
    this.poller.start();
    // Typing not yet saved when the window goes is saved as it goes.
    this.leaving ??= onPageLeave(() => {
      if (this.saveTimer) void this.save(true);
    });
  }

  dispose() {
    this.stop();
    this.clearSave();
    this.leaving?.();
    this.leaving = null;
  }

  private stop() {
    this.stopped = true;
    this.poller.stop();
  }

  private clearSave() {
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = null;
  }

  private fail(error: unknown) {
    this.view = { ...this.view, message: (error as Error).message };
  }

  private async poll() {
    if (this.stopped) return;
    const writes = this.writes;
    const before = { view: this.view, note: this.note, loaded: this.loaded };
    try {
      const state = readState(await client.request('/api/composer'));
      // The shown draft is gone (none, or another in its place): from a
      // daemon that restarted, nobody chose to close it.
      const shown = this.view.closedElsewhere ? null : this.view.shown;
      const gone = shown !== null && state !== undefined && (state === null || state.id !== shown.id);
      const restarted = gone && (await this.daemonRestarted());
      if (state !== undefined && !this.stopped && !this.saving && !this.sending && writes === this.writes) {
        const { view, replaced } = applyState(this.view, state, restarted);
        if (view.shown && view.shown.id !== this.view.shown?.id && !view.closedElsewhere) this.note = '';
        this.view = view;
        this.caretToEnd ||= replaced;
      }
      this.unreachable = false;
      this.noteDaemon();
    } catch (e) {
      if (isUnreachable(e)) this.unreachable = true;
      if (!this.stopped) this.fail(e);
    }
    this.loaded = true;
    // An unchanged draft keeps the page as it is: an idle window does not
    // render its draft again every half second.
    if (sameJson(before.view, this.view)) this.view = before.view;
    if (this.view !== before.view || this.note !== before.note || !before.loaded) this.changed();
  }

  // Remembers which daemon holds the draft shown, once per draft.
  private noteDaemon() {
    const shown = this.view.shown;
    if (!shown || this.view.closedElsewhere || this.daemon?.id === shown.id) return;
    const daemon = { id: shown.id, token: null as string | null };
    this.daemon = daemon;
    void client.daemonToken().then((token) => {
      daemon.token = token;
    });
  }

  // Whether the daemon that answered "no draft" is not the one that held
  // the draft shown: it could not be reached since, or has another token.
  private async daemonRestarted(): Promise<boolean> {
    if (this.unreachable) return true;
    const held = this.daemon?.id === this.view.shown?.id ? this.daemon?.token : null;
    if (!held) return false;
    const now = await client.daemonToken();
    return now !== null && now !== held;
  }

  type(text: string) {
    // The daemon holds no draft for this text: the field is read-only, and
    // typing that still arrives is not taken as if it could be saved.
    if (this.view.closedElsewhere) return;
    client.prepareToken();
    this.view = typed(this.view, text);
    this.clearSave();
    this.saveTimer = setTimeout(() => void this.save(), SAVE_DELAY_MS);
    this.changed();
  }

  // Saves the field; true when the daemon took it. `leaving`: the window is
  // going, the request has to outlive it.
  async save(leaving = false): Promise<boolean> {
    this.clearSave();
    const { shown, base, text } = this.view;
    if (!shown || !canSave(this.view, this.saving)) return false;
    this.saving = true;
    this.writes++;
    this.changed();
    let saved = false;
    try {
      const reply = await post('/api/composer/update', { id: shown.id, revision: base, draft: text }, leaving);
      this.view = applySaved(this.view, readState(reply), text);
      saved = true;
    } catch (e) {
      this.fail(e);
    } finally {
      this.saving = false;
      this.writes++;
      this.changed();
    }
    if (saved && this.view.edits && !this.sending) this.saveTimer = setTimeout(() => void this.save(), SAVE_DELAY_MS);
    return saved;
  }

  get canInsert(): boolean {
    return canInsert(this.view, this);
  }

  async insert() {
    if (!this.canInsert) return;
    this.clearSave();
    if (this.view.edits && !(await this.save())) return;
    if (!this.canInsert) return;
    const { shown, base, text } = this.view;
    this.sending = true;
    this.writes++;
    this.changed();
    try {
      await post('/api/composer/send', { id: shown!.id, revision: base, draft: text });
      this.stop();
      this.clearSave();
      this.view = { ...this.view, shown: null, edits: false, conflict: false };
      this.closeWindow();
    } catch (e) {
      this.fail(e);
    } finally {
      this.sending = false;
      this.writes++;
      this.changed();
    }
  }

  get canDiscard(): boolean {
    if (this.view.closedElsewhere) return true;
    return !!this.view.shown && !this.sending && !this.saving && !this.closing && !isBusy(this.view);
  }

  async discard() {
    if (!this.canDiscard) return;
    if (this.view.closedElsewhere) {
      // The draft is gone already: only this page lets go of the text. After
      // a restart the page goes on following the daemon, so that the next
      // dictation shows.
      if (!this.view.restarted) this.stop();
      this.clearSave();
      this.view = EMPTY_VIEW;
      this.note = DISCARDED;
      this.changed();
      return;
    }
    const id = this.view.shown!.id;
    this.clearSave();
    this.closing = true;
    this.writes++;
    this.changed();
    try {
      await post('/api/composer/close', { id });
      this.view = { ...EMPTY_VIEW, kept: this.view.kept };
      this.note = DISCARDED;
    } catch (e) {
      this.fail(e);
      if (this.view.edits) this.saveTimer = setTimeout(() => void this.save(), SAVE_DELAY_MS);
    } finally {
      this.closing = false;
      this.writes++;
      this.changed();
    }
  }

  // The lost draft's text, copied or no longer wanted.
  dismissKept() {
    this.view = { ...this.view, kept: null };
    this.changed();
  }

  resolve(choice: 'keep' | 'latest') {
    if (!this.view.conflict) return;
    this.view = resolveConflict(this.view, choice);
    this.caretToEnd ||= choice === 'latest';
    this.changed();
    if (choice === 'keep') void this.save();
  }

  async openSettings() {
    try {
      await post('/api/settings/open');
    } catch (e) {
      this.fail(e);
      this.changed();
    }
  }
}
