// Two windows on one dictionary, as the dictionary store sees them: each
// window's store talks to a fake daemon whose requests arrive and whose replies
// come back in an order the test picks, beside a desktop that accepts, edits,
// adds and discards entries by itself. Seeded random sequences of what the
// users do (type into each field, leave a row, Enter, Escape, the row's
// buttons as the page offers them, Refresh, the reload tick, leaving the page)
// are checked against three rules: no change is lost that its writer did not
// choose to override; every state can be left by the controls the page offers
// in it; the list keeps following the daemon. A failure prints its seed and
// its sequence; KIVO_DICTIONARY_SEED=<seed> replays one.
import { test } from '@playwright/test';
import { replyError, type WithMetadata } from '../src/api';
import { formOf, rowActions, type Entry, type RowAction } from '../src/dictionary/logic';
import { DictionaryStore, type DictionaryApi } from '../src/dictionary/state';

type Field = 'term' | 'description' | 'score' | 'status';
const FIELDS: Field[] = ['term', 'description', 'score', 'status'];
const STATUSES = ['accepted', 'pending', 'rejected'];

function random(seed: number) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, int: (n: number) => Math.floor(next() * n), pick: <T>(items: readonly T[]): T => items[Math.floor(next() * items.length)] };
}

interface Stored {
  id: string;
  revision: number;
  term: string;
  original: string;
  description: string;
  status: string;
  score: number;
}

// Who last wrote each field of each entry, and when (the step).
type Authorship = Map<string, { author: string; at: number }>;
const key = (id: string, field: Field) => `${id}/${field}`;

class Violation extends Error {}

// The dictionary routes over one list, with the rules of the daemon's
// dictionary (src/dictionary/editing.cpp: save_entry, delete_entry;
// suggestions.cpp: decide): a change or delete names the entry's current
// revision, a term is unique, every change adds 1 to the revision.
class FakeDaemon {
  entries: Stored[] = [];
  authors: Authorship = new Map();
  private version = 0;
  private ids = 0;
  step = 0;
  // Checks a change before it is applied (the test's rules on overrides).
  onChange: (window: string, before: Stored, body: Record<string, unknown>) => void = () => {};

  add(author: string, fields: Omit<Stored, 'id' | 'revision' | 'original'>): Stored {
    const entry = { id: `e${++this.ids}`, revision: 0, original: '', ...fields };
    this.entries.push(entry);
    for (const f of FIELDS) this.authors.set(key(entry.id, f), { author, at: this.step });
    this.version++;
    return entry;
  }

  change(author: string, entry: Stored, fields: Partial<Stored>) {
    for (const f of FIELDS) {
      if (f in fields && fields[f] !== entry[f]) this.authors.set(key(entry.id, f), { author, at: this.step });
    }
    Object.assign(entry, fields);
    entry.revision++;
    this.version++;
  }

  remove(id: string) {
    this.entries = this.entries.filter((e) => e.id !== id);
    this.version++;
  }

  list = () => this.entries.map((e) => ({ ...e }));

  handle(window: string, method: string, path: string, body: Record<string, unknown>, ifNoneMatch?: string) {
    const etag = `"${this.version}"`;
    if (method === 'GET') {
      if (ifNoneMatch === etag) return { status: 304, body: undefined, etag };
      return { status: 200, body: { entries: this.list() }, etag };
    }
    const refuse = (status: number, error: string) => ({ status, body: { error }, etag: null });
    const id = path.startsWith('/api/dictionary/entries/') ? decodeURIComponent(path.slice('/api/dictionary/entries/'.length)) : null;
    const entry = this.entries.find((e) => e.id === id);
    if (method === 'DELETE') {
      if (!entry) return refuse(400, 'Entry no longer exists');
      if (entry.revision !== body.revision) return refuse(409, 'Entry changed elsewhere. Refresh before deleting');
      this.remove(entry.id);
      return { status: 200, body: { ok: true }, etag: null };
    }
    const term = String(body.term).trim();
    if (this.entries.some((e) => e.id !== id && e.term.toLowerCase() === term.toLowerCase())) {
      return refuse(400, 'This term already exists in the dictionary');
    }
    const fields = {
      term,
      description: String(body.description ?? '').trim(),
      status: String(body.status),
      ...(typeof body.score === 'number' ? { score: body.score } : {}),
    };
    if (method === 'POST') return { status: 200, body: { ...this.add(window, { score: 0, ...fields }) }, etag: null };
    if (!entry) return refuse(400, 'Entry no longer exists');
    if (entry.revision !== (body.revision ?? 0)) return refuse(409, 'Entry changed elsewhere. Refresh before saving');
    this.onChange(window, { ...entry }, body);
    this.change(window, entry, fields);
    return { status: 200, body: { ...entry }, etag: null };
  }
}

interface Call {
  window: string;
  method: string;
  path: string;
  body: Record<string, unknown>;
  ifNoneMatch?: string;
  reply?: { status: number; body: unknown; etag: string | null };
  resolve: (value: WithMetadata<unknown>) => void;
  reject: (error: unknown) => void;
}

// The requests on their way: each arrives at the daemon, then its reply
// comes back, both when the test says.
class Wire {
  calls: Call[] = [];
  constructor(private readonly daemon: FakeDaemon) {}

  api(window: string): DictionaryApi {
    const metadata = (path: string, options: { method?: string; body?: string; headers?: Record<string, string> } = {}) =>
      new Promise<WithMetadata<unknown>>((resolve, reject) => {
        this.calls.push({
          window,
          method: options.method ?? 'GET',
          path,
          body: options.body ? JSON.parse(options.body) : {},
          ifNoneMatch: options.headers?.['If-None-Match'],
          resolve,
          reject,
        });
      });
    const request = async (path: string, options?: { method?: string; body?: string }) => (await metadata(path, options)).data;
    return { metadata, request } as unknown as DictionaryApi;
  }

  arrive(call: Call) {
    call.reply = this.daemon.handle(call.window, call.method, call.path, call.body, call.ifNoneMatch);
  }

  answer(call: Call) {
    this.calls.splice(this.calls.indexOf(call), 1);
    const { status, body, etag } = call.reply!;
    if (status === 304) return call.resolve({ data: undefined, etag, notModified: true });
    const error = replyError(status, body, true);
    if (error) call.reject(error);
    else call.resolve({ data: body, etag });
  }
}

const settled = () => new Promise<void>((resolve) => setImmediate(resolve));

// One window: its store, where its focus is, and what its user typed.
class Window {
  store: DictionaryStore;
  focus: string | null = null;
  // Values typed (or statuses chosen) by this user, by entry and field:
  // every one it ever typed, and the ones not yet saved nor given up.
  typed = new Map<string, Set<unknown>>();
  live = new Map<string, unknown>();
  // Values of others this user saw in a field and typed over.
  replaced = new Map<string, Set<unknown>>();
  // The last step at which the user chose to save a row by its buttons.
  chose = new Map<string, number>();
  private counter = 0;

  constructor(
    readonly name: string,
    api: DictionaryApi,
  ) {
    this.store = new DictionaryStore(api);
  }

  value(field: Field, pick: (items: readonly string[]) => string): string {
    const n = ++this.counter;
    if (field === 'score') return `${this.name === 'A' ? n : 500 + n}.25`;
    if (field === 'status') return pick(STATUSES);
    return `${this.name}-${field[0]}${n}`;
  }

  entry(id: string): Entry | undefined {
    return this.store.entries.find((e) => e.id === id);
  }

  // The focus moves to a row: the row it leaves saves when edited (or, for
  // the new-entry row, adds its term), as the page does.
  moveTo(id: string | null) {
    if (this.focus === id) return;
    const left = this.focus;
    this.focus = id;
    if (left === 'new') {
      if (this.store.newEntry.term.trim() !== '') void this.store.addNew();
    } else if (left !== null && this.store.rowState(left) === 'edited') void this.store.saveRow(left);
    if (id !== null && id !== 'new') this.store.enterRow(id);
  }

  forgetRow(id: string) {
    for (const f of FIELDS) this.live.delete(key(id, f));
  }
}

interface Run {
  daemon: FakeDaemon;
  wire: Wire;
  windows: Window[];
  log: string[];
}

function setUp(seed: number): Run {
  const daemon = new FakeDaemon();
  const wire = new Wire(daemon);
  const windows = [new Window('A', wire.api('A')), new Window('B', wire.api('B'))];
  const log: string[] = [];
  const rng = random(seed);
  for (let i = 0; i < 4; i++) {
    daemon.add('seed', { term: `seed${i}`, description: `about ${i}`, status: rng.pick(STATUSES), score: i });
  }
  // A save overrides another writer's value only where its user typed its
  // own value into that field, over a value they saw or after choosing in
  // the row (while the entry showed that value).
  daemon.onChange = (name, before, body) => {
    const window = windows.find((w) => w.name === name)!;
    for (const field of FIELDS) {
      if (!(field in body)) continue;
      const sent = body[field];
      const held = field === 'term' || field === 'description' ? String(before[field]) : before[field];
      if (sent === held) continue;
      const k = key(before.id, field);
      if (!window.typed.get(k)?.has(sent)) {
        throw new Violation(`${name} wrote ${field} ${JSON.stringify(sent)} of ${before.id} over ${JSON.stringify(held)}: a value its user never typed there`);
      }
      const author = daemon.authors.get(k)!;
      if (author.author === name) continue;
      if (window.replaced.get(k)?.has(held)) continue;
      if ((window.chose.get(before.id) ?? -1) > author.at) continue;
      throw new Violation(`${name} wrote ${field} of ${before.id} over ${author.author}'s ${JSON.stringify(held)} without its user seeing it`);
    }
    // What reached the daemon is saved.
    for (const field of FIELDS) {
      const k = key(before.id, field);
      if (field in body && window.live.get(k) === body[field]) window.live.delete(k);
    }
  };
  return { daemon, wire, windows, log };
}

// Every value a user typed and did not give up is on show in its row, or
// has reached the daemon.
function checkNothingLost(run: Run) {
  for (const window of run.windows) {
    for (const [k, value] of window.live) {
      const [id, field] = k.split('/') as [string, Field];
      const entry = window.entry(id);
      if (!entry) throw new Violation(`${window.name}'s ${field} ${JSON.stringify(value)} of ${id} is lost: the row is gone`);
      const same = (text: string) => (field === 'score' ? Number(text) === Number(value) : text === value);
      // The window's entry holds it: it reached the daemon.
      if (window.store.marks.get(id)?.kind !== 'deleted' && same(formOf(entry)[field])) {
        window.live.delete(k);
        continue;
      }
      const shown = window.store.rowOf(entry)[field];
      if (!same(shown)) throw new Violation(`${window.name}'s ${field} ${JSON.stringify(value)} of ${id} is lost: the row shows ${JSON.stringify(shown)}`);
    }
  }
}

// What a user can do next; each returns the line logged.
function act(run: Run, rng: ReturnType<typeof random>, step: number): string {
  const { daemon, wire, windows } = run;
  const roll = rng.next();
  if (roll < 0.3 && wire.calls.length > 0) {
    const call = rng.pick(wire.calls);
    const what = `${call.window} ${call.method} ${call.path.replace('/api/dictionary', '') || '/'}`;
    if (!call.reply) {
      wire.arrive(call);
      return `arrives: ${what} ${JSON.stringify(call.body)} -> ${call.reply!.status}`;
    }
    wire.answer(call);
    return `answered: ${what}`;
  }
  if (roll < 0.36) {
    // The desktop: accepts a suggestion, renames an entry, learns one, discards one.
    const kind = rng.int(4);
    const target = daemon.entries.length > 0 ? rng.pick(daemon.entries) : null;
    if (kind === 0 || !target) {
      const added = daemon.add('D', { term: `D-t${step}`, description: '', status: 'pending', score: 0 });
      return `desktop learns ${added.id}`;
    }
    if (kind === 1 && target.status === 'pending') {
      daemon.change('D', target, { status: 'accepted', description: `D-d${step}` });
      return `desktop accepts ${target.id}`;
    }
    if (kind === 2) {
      daemon.change('D', target, { term: `D-t${step}` });
      return `desktop renames ${target.id}`;
    }
    daemon.remove(target.id);
    return `desktop deletes ${target.id}`;
  }
  const window = rng.pick(windows);
  const store = window.store;
  const w = window.name;
  // A row waiting for its user's choice is where the user looks first.
  const marked = [...store.marks.keys()];
  const rows = marked.length > 0 && rng.next() < 0.5 ? marked : store.entries.map((e) => e.id);
  const row = rows.length > 0 ? rng.pick(rows) : null;
  const choice = rng.int(10);
  if (choice <= 2 && row) {
    const field = rng.pick(FIELDS);
    const entry = window.entry(row)!;
    window.moveTo(row);
    const shown = store.rowOf(entry)[field];
    const value = window.value(field, rng.pick);
    const k = key(row, field);
    if (!window.replaced.has(k)) window.replaced.set(k, new Set());
    window.replaced.get(k)!.add(field === 'score' ? Number(shown) : shown);
    if (!window.typed.has(k)) window.typed.set(k, new Set());
    window.typed.get(k)!.add(field === 'score' ? Number(value) : value);
    store.remember(row, field, value);
    // Typing back to what the entry holds is no change of the user's.
    if (value === formOf(entry)[field]) window.live.delete(k);
    else window.live.set(k, field === 'score' ? Number(value) : value);
    return `${w} types ${field} ${JSON.stringify(value)} into ${row}`;
  }
  if (choice === 3 && row) {
    window.moveTo(row);
    const actions = rowActions(store.rowState(row), window.entry(row)!.status);
    const action = rng.pick(actions);
    press(window, row, action, step);
    return `${w} presses ${action} in ${row} (offered: ${actions.join(', ')})`;
  }
  if (choice === 4 && row) {
    window.moveTo(row);
    // Enter saves an edited row; a marked one waits for its buttons.
    if (!store.marks.has(row)) void store.saveRow(row);
    return `${w} presses Enter in ${row}`;
  }
  if (choice === 5 && row) {
    window.moveTo(row);
    escape(window, row);
    return `${w} presses Escape in ${row}`;
  }
  if (choice === 6) {
    window.moveTo(null);
    return `${w} leaves the row`;
  }
  if (choice === 7) {
    window.moveTo(null);
    void store.load(true);
    return `${w} presses Refresh`;
  }
  if (choice === 8) {
    void store.load();
    return `${w} reload tick`;
  }
  if (rng.next() < 0.5) {
    window.moveTo('new');
    store.editNew('term', `${w}-new${step}`);
    void store.addNew();
    return `${w} adds ${w}-new${step}`;
  }
  window.moveTo(null);
  void store.savePending();
  return `${w} goes to another page`;
}

function escape(window: Window, row: string) {
  const store = window.store;
  store.cancel(row);
  // What Escape took back the user gave up.
  const entry = window.entry(row);
  for (const f of FIELDS) {
    const k = key(row, f);
    if (!window.live.has(k)) continue;
    const shown = entry ? store.rowOf(entry)[f] : undefined;
    if (!entry || (f === 'score' ? Number(shown) : shown) !== window.live.get(k)) window.live.delete(k);
  }
  if (!entry) window.focus = null;
}

// A button of a row, as the page's handlers run it.
function press(window: Window, row: string, action: RowAction, step: number) {
  const store = window.store;
  const enterAfter = (done: boolean, id: string | undefined) => {
    if (done && id && window.focus === row) {
      window.focus = id;
      store.enterRow(id);
    }
  };
  switch (action) {
    case 'Save mine':
    case 'Accept':
    case 'Block': {
      const chosen = action === 'Save mine' || store.marks.has(row);
      if (chosen) window.chose.set(row, step);
      const status = action === 'Accept' ? 'accepted' : action === 'Block' ? 'rejected' : undefined;
      // A status chosen by a button, over the one the row's table stands
      // for and the one its status field shows (not kept as typed: a press
      // that the queue drops after a failure is pressed again).
      if (status) {
        const k = key(row, 'status');
        if (!window.typed.has(k)) window.typed.set(k, new Set());
        window.typed.get(k)!.add(status);
        if (!window.replaced.has(k)) window.replaced.set(k, new Set());
        window.replaced.get(k)!.add(window.entry(row)!.status).add(store.rowOf(window.entry(row)!).status);
        window.live.delete(k);
      }
      void store.saveRow(row, status, chosen).then((done) => {
        if (action === 'Save mine') enterAfter(done && !store.marks.has(row), row);
        else if (done && window.focus === row) window.focus = null;
      });
      return;
    }
    case 'Use other':
    case 'Discard my edit':
      store.takeOther(row);
      window.forgetRow(row);
      if (action === 'Use other') store.enterRow(row);
      else window.focus = null;
      return;
    case 'Save as new':
      window.chose.set(row, step);
      void store.saveAsNew(row).then((done) => {
        const next = store.successors.get(row);
        if (!next) return;
        // What the user typed into the row goes with it to its new entry.
        for (const f of FIELDS) {
          const [from, to] = [key(row, f), key(next, f)];
          for (const map of [window.live, window.typed, window.replaced] as Map<string, unknown>[]) {
            if (map.has(from)) map.set(to, map.get(from));
            map.delete(from);
          }
        }
        enterAfter(done, next);
      });
      return;
    case 'Delete':
    case 'Discard':
      void store.deleteRow(row).then((done) => {
        if (!done) return;
        window.forgetRow(row);
        if (window.focus === row) window.focus = null;
      });
      return;
  }
}

// Every request on its way arrives and is answered, in order, until none is left.
async function quiesce(run: Run) {
  for (let round = 0; round < 200; round++) {
    await settled();
    const call = run.wire.calls[0];
    if (!call) {
      if (run.windows.every((w) => !w.store.working)) return;
      continue;
    }
    if (!call.reply) {
      run.log.push(`(then) arrives: ${call.window} ${call.method} ${call.path.replace('/api/dictionary', '') || '/'} ${JSON.stringify(call.body)}`);
      run.wire.arrive(call);
    }
    run.wire.answer(call);
    await settled();
    checkNothingLost(run);
  }
  throw new Violation('requests still on their way after 200 rounds');
}

// The list each window shows follows the daemon's: every entry as the daemon
// holds it, and besides only rows deleted elsewhere that wait for a choice.
function checkFollows(run: Run) {
  const served = JSON.stringify(run.daemon.list());
  for (const window of run.windows) {
    const store = window.store;
    const shown = store.entries.filter((e) => store.marks.get(e.id)?.kind !== 'deleted');
    if (JSON.stringify(shown) !== served) {
      throw new Violation(`${window.name} shows ${JSON.stringify(shown)} where the daemon holds ${served}`);
    }
    for (const [id, mark] of store.marks) {
      if (mark.kind === 'deleted' && run.daemon.entries.some((e) => e.id === id)) throw new Violation(`${window.name} marks ${id} deleted but it exists`);
    }
  }
}

// The users get out of whatever state they are in with the page's controls:
// each marked row through one of its choices (or Escape), each edited row by
// leaving it, then Refresh; within a few rounds nothing is left unsaved or
// waiting, no error stands, and nobody needed to reload the browser.
async function leaveEverything(run: Run, rng: ReturnType<typeof random>) {
  for (let round = 0; round < 8; round++) {
    for (const window of run.windows) {
      const store = window.store;
      for (const [id, mark] of [...store.marks]) {
        if (!store.marks.has(id)) continue;
        const entry = window.entry(id)!;
        const offered = rowActions(mark.kind, entry.status).slice(0, 2);
        const way = rng.pick([...offered, 'Escape'] as const);
        run.daemon.step++;
        run.log.push(`(getting out) ${window.name} ${way} in ${id}`);
        window.moveTo(id);
        if (way === 'Escape') {
          escape(window, id);
          escape(window, id);
        } else press(window, id, way, run.daemon.step);
        await quiesce(run);
      }
      for (const id of [...store.drafts.keys()]) {
        if (store.rowState(id) !== 'edited') continue;
        run.daemon.step++;
        run.log.push(`(getting out) ${window.name} leaves ${id}`);
        window.moveTo(id);
        window.moveTo(null);
        await quiesce(run);
      }
      if (store.newEntry.term.trim() !== '') {
        window.moveTo('new');
        window.moveTo(null);
        await quiesce(run);
      }
      void store.load(true);
      await quiesce(run);
    }
    const stuck = run.windows.filter((w) => w.store.unsaved || w.store.marks.size > 0 || w.store.error !== '' || w.store.state === 'error');
    if (stuck.length === 0) return;
  }
  const states = run.windows.map((w) => `${w.name}: drafts ${JSON.stringify([...w.store.drafts])}, marks ${JSON.stringify([...w.store.marks])}, error ${JSON.stringify(w.store.error)}`);
  throw new Violation(`no way out with the page's controls: ${states.join('; ')}`);
}

async function play(seed: number, steps: number) {
  const run = setUp(seed);
  const rng = random(seed * 7919 + 1);
  try {
    for (const window of run.windows) void window.store.load();
    await quiesce(run);
    for (let step = 1; step <= steps; step++) {
      run.daemon.step = step;
      run.log.push(act(run, rng, step));
      await settled();
      checkNothingLost(run);
    }
    run.log.push('(all requests arrive and are answered; each window presses Refresh)');
    await quiesce(run);
    for (const window of run.windows) void window.store.load(true);
    await quiesce(run);
    checkNothingLost(run);
    checkFollows(run);
    run.daemon.step = steps + 1;
    await leaveEverything(run, rng);
    for (const window of run.windows) void window.store.load(true);
    await quiesce(run);
    checkFollows(run);
  } catch (e) {
    if (!(e instanceof Violation)) throw e;
    const trail = run.log.map((line, i) => `  ${i + 1}. ${line}`).join('\n');
    throw new Error(`seed ${seed}: ${e.message}\n${trail}`);
  }
}

test('two windows and the desktop on one dictionary: nothing lost, no trap, the list follows', async () => {
  test.setTimeout(120_000);
  const replay = process.env.KIVO_DICTIONARY_SEED;
  const seeds = replay ? [Number(replay)] : Array.from({ length: 1000 }, (_, i) => 1000 + i);
  for (const seed of seeds) await play(seed, 10 + (seed % 60));
});
