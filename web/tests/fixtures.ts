// A real daemon per test: `kivo daemon --headless --port 0` of the build tree
// with a temporary home, the desktop stand-ins first on PATH, and what the
// test seeds (settings, keys, the shortcut bindings, sessions). The page
// fixture fails the test on a page error or a content-security-policy
// violation.
import { test as base, expect, type Page } from '@playwright/test';
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through ctest (label web_tests)`);
  return value;
}

export interface Seed {
  settings?: Record<string, unknown>;
  keys?: { soniox?: string; cerebras?: string };
  // The bindings wrapper: chords as the wrapper holds them.
  shortcuts?: { dictation: string; execution: string; caps_hyper?: boolean };
  // Finished sessions in the history, oldest first; flagged ones stay on pruning.
  sessions?: { id: string; flagged?: boolean }[];
  // Whole stored records laid over finished defaults by the seeding tool:
  // sessions (a "wav" key names a recording to retain) and timing rows.
  records?: { sessions?: Record<string, unknown>[]; performance?: Record<string, unknown>[] };
  // Stand-in fixtures: file name in the state directory and its text.
  fixtures?: Record<string, string>;
  // The provider stand-in (tests/stand-ins/chat_server.py) for both model
  // lists, with this script; the daemon's provider addresses point at it.
  chat?: Record<string, unknown>;
  // The Soniox stand-in (tests/stand-ins/soniox_server.py) with this script;
  // the daemon streams to it.
  soniox?: Record<string, unknown>;
  // A desktop daemon instead of a headless one: it records through the
  // pw-record stand-in and delivers through the Hyprland and clipboard ones.
  desktop?: boolean;
}

// A Soniox stand-in script: `text` heard as one final token when the audio
// ends (with a confidence, the correction may be skipped).
export function heard(text: string, confidence?: number): Record<string, unknown> {
  const token: Record<string, unknown> = { text, is_final: true };
  if (confidence !== undefined) token.confidence = confidence;
  return { finished: { tokens: [token], finished: true } };
}

// A chat stand-in reply: a chat completion whose message is `content`, with
// the reply's other members (`delay_ms`, …).
export function completion(content: string, reply: Record<string, unknown> = {}): Record<string, unknown> {
  return { ...reply, json: { choices: [{ finish_reason: 'stop', index: 0, message: { role: 'assistant', content } }] } };
}

// A desktop daemon past the first-run setup, with both provider keys and a
// terminal window in focus, that hears what the Soniox script says and
// whose model answers as the chat script says.
export function desktopSeed(soniox: Record<string, unknown>, chat: Record<string, unknown>): Seed {
  return {
    desktop: true,
    settings: { onboarding_completed: true, pre_roll_ms: 0 },
    keys: { soniox: 'soniox-key-1234', cerebras: 'cerebras-key-1234' },
    soniox,
    chat,
    fixtures: {
      'hyprctl.clients.out': '{"address": "0x1a", "class": "foot", "title": "~", "pid": 42}\n',
      'hyprctl.active': '0x1a',
    },
  };
}

export class Daemon {
  readonly root: string;
  readonly home: string;
  readonly config: string;
  readonly data: string;
  readonly runtime: string;
  readonly state: string;
  readonly bin: string;
  private child?: ChildProcess;
  private chat?: ChildProcess;
  private soniox?: ChildProcess;
  private desktop = false;
  private providerEnv: Record<string, string> = {};
  private stderr = '';
  port = 0;

  constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'kivo-web-'));
    this.home = join(this.root, 'home');
    this.config = join(this.root, 'config');
    this.data = join(this.root, 'data');
    this.runtime = join(this.root, 'runtime');
    this.state = join(this.root, 'state');
    this.bin = join(this.root, 'bin');
    for (const dir of [this.home, this.config, this.data, this.state, this.bin]) mkdirSync(dir, { recursive: true });
    mkdirSync(this.runtime, { mode: 0o700 });
    const standIns = required('KIVO_STAND_INS');
    for (const program of ['hyprctl', 'omarchy', 'omarchy-theme-color', 'pactl', 'wl-copy', 'wl-paste', 'gio', 'grim', 'pgrep']) {
      symlinkSync(join(standIns, program), join(this.bin, program));
    }
    const built = join(required('KIVO_STAND_IN_BUILDS'), 'pw-record');
    if (existsSync(built)) symlinkSync(built, join(this.bin, 'pw-record'));
    // A desktop without a running remapper, like the shortcut tests'.
    this.fixture('pgrep.status', '1\n');
    this.fixture('pactl.out', '[]');
  }

  get env(): NodeJS.ProcessEnv {
    return {
      PATH: `${this.bin}:/usr/bin:/bin`,
      HOME: this.home,
      XDG_CONFIG_HOME: this.config,
      XDG_DATA_HOME: this.data,
      XDG_STATE_HOME: join(this.root, 'state-home'),
      XDG_RUNTIME_DIR: this.runtime,
      KIVO_STANDIN_DIR: this.state,
      KIVO_STANDIN_LOG: join(this.state, 'calls.log'),
      KIVO_STANDIN_HOME: required('KIVO_STAND_INS'),
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
      ...(process.env.UBSAN_OPTIONS ? { UBSAN_OPTIONS: process.env.UBSAN_OPTIONS } : {}),
      ...(process.env.TSAN_OPTIONS ? { TSAN_OPTIONS: process.env.TSAN_OPTIONS } : {}),
      ...this.providerEnv,
    };
  }

  get settingsFile(): string {
    return join(this.config, 'kivo', 'settings.json');
  }

  get base(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  fixture(name: string, text: string): void {
    writeFileSync(join(this.state, name), text);
  }

  calls(): string[] {
    const log = join(this.state, 'calls.log');
    return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
  }

  readSettings(): Record<string, unknown> {
    return JSON.parse(readFileSync(this.settingsFile, 'utf8'));
  }

  seed(seed: Seed): void {
    const dir = join(this.config, 'kivo');
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    if (seed.settings) writeFileSync(this.settingsFile, JSON.stringify(seed.settings, null, 2), { mode: 0o600 });
    if (seed.keys) {
      const lines = [];
      if (seed.keys.soniox !== undefined) lines.push(`SONIOX_API_KEY=${seed.keys.soniox}`);
      if (seed.keys.cerebras !== undefined) lines.push(`CEREBRAS_API_KEY=${seed.keys.cerebras}`);
      writeFileSync(join(dir, 'keys.env'), `${lines.join('\n')}\n`, { mode: 0o600 });
      chmodSync(join(dir, 'keys.env'), 0o600);
    }
    for (const [name, text] of Object.entries(seed.fixtures ?? {})) this.fixture(name, text);
    if (seed.shortcuts || seed.sessions || seed.records) {
      const args = [];
      if (seed.shortcuts) {
        args.push('shortcuts', seed.shortcuts.dictation, seed.shortcuts.execution, seed.shortcuts.caps_hyper ? 'caps' : 'plain');
      }
      for (const session of seed.sessions ?? []) args.push('session', session.id, session.flagged ? 'flagged' : 'plain');
      if (seed.records) {
        const file = join(this.root, 'records.json');
        writeFileSync(file, JSON.stringify(seed.records), { mode: 0o600 });
        args.push('records', file);
      }
      const run = spawnSync(required('KIVO_WEB_SEED'), args, { env: this.env, encoding: 'utf8' });
      if (run.status !== 0) throw new Error(`seeding failed: ${run.stderr}`);
    }
  }

  chatLog(): Record<string, unknown>[] {
    const log = join(this.root, 'chat', 'chat.log');
    return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  }

  // Rewrites a stand-in server's script; the chat stand-in reads it again at
  // each request, the Soniox one at each connection.
  script(server: 'chat' | 'soniox', script: Record<string, unknown>): void {
    const dir = join(this.root, server);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `${server}.json`), JSON.stringify(script));
  }

  // Starts a stand-in server of tests/stand-ins; resolves once it listens.
  private async startServer(server: 'chat' | 'soniox', script: Record<string, unknown>): Promise<{ child: ChildProcess; port: string }> {
    const dir = join(this.root, server);
    this.script(server, script);
    const program = join(required('KIVO_STAND_INS'), `${server}_server.py`);
    const child = spawn('/usr/bin/python3', [program, '--dir', dir], { stdio: ['ignore', 'ignore', 'inherit'] });
    const portFile = join(dir, `${server}.port`);
    const deadline = Date.now() + 20_000;
    while (!existsSync(portFile)) {
      if (Date.now() > deadline || child.exitCode !== null) throw new Error(`the ${server} stand-in did not start`);
      await new Promise((r) => setTimeout(r, 25));
    }
    return { child, port: readFileSync(portFile, 'utf8').trim() };
  }

  async startChat(script: Record<string, unknown>): Promise<void> {
    const { child, port } = await this.startServer('chat', script);
    this.chat = child;
    const base = `http://127.0.0.1:${port}`;
    Object.assign(this.providerEnv, { KIVO_SONIOX_API_BASE: base, KIVO_CEREBRAS_API_BASE: base });
    // The same stand-in serves the feedback service under /kivo-feedback.
    this.providerEnv.KIVO_FEEDBACK_API_BASE = base;
  }

  async startSoniox(script: Record<string, unknown>): Promise<void> {
    const { child, port } = await this.startServer('soniox', script);
    this.soniox = child;
    this.providerEnv.KIVO_SONIOX_STREAM_BASE = `ws://127.0.0.1:${port}`;
  }

  // The next start runs a desktop daemon (see Seed.desktop).
  useDesktop(): void {
    this.desktop = true;
  }

  // A command of the kivo of this build tree against this daemon (socket
  // commands such as `execute-start`); its standard output.
  kivo(...args: string[]): string {
    const run = spawnSync(required('KIVO_BIN'), args, { env: this.env, encoding: 'utf8', timeout: 30_000 });
    if (run.status !== 0) throw new Error(`kivo ${args.join(' ')} failed (${run.status}): ${run.stderr}`);
    return run.stdout;
  }

  async start(port = 0): Promise<void> {
    const portFile = join(this.runtime, 'kivo', 'port');
    rmSync(portFile, { force: true });
    const args = ['daemon', ...(this.desktop ? [] : ['--headless']), '--port', String(port)];
    this.stderr = '';
    const child = spawn(required('KIVO_BIN'), args, { env: this.env, stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr!.on('data', (chunk) => {
      this.stderr += chunk;
    });
    this.child = child;
    const deadline = Date.now() + 30_000;
    while (Date.now() < deadline) {
      if (child.exitCode !== null) throw new Error(`kivo daemon exited ${child.exitCode}: ${this.stderr}`);
      if (existsSync(portFile)) {
        const text = readFileSync(portFile, 'utf8').trim();
        if (/^\d+$/.test(text)) {
          this.port = Number(text);
          // The settings reload that follows start-up by about 250 ms is
          // waited out, so a test's first save never races it.
          await new Promise((r) => setTimeout(r, 400));
          return;
        }
      }
      await new Promise((r) => setTimeout(r, 25));
    }
    throw new Error(`kivo daemon did not write its port within 30 s: ${this.stderr}`);
  }

  async stop(): Promise<void> {
    const child = this.child;
    if (!child || child.exitCode !== null) return;
    const ended = new Promise<void>((resolve) => child.once('exit', () => resolve()));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 15_000);
    await ended;
    clearTimeout(timer);
    this.child = undefined;
    if (child.exitCode !== 0 && child.signalCode === null) {
      throw new Error(`kivo daemon stopped with ${child.exitCode}: ${this.stderr}`);
    }
  }

  async restart(): Promise<void> {
    const port = this.port;
    await this.stop();
    await this.start(port);
  }

  log(): string {
    return this.stderr;
  }

  async status(): Promise<Record<string, unknown>> {
    return (await fetch(`${this.base}/api/status`)).json();
  }

  // One session spoken to a desktop daemon: `kivo <start>`, a second of the
  // recorder stand-in's audio, `kivo stop`; resolves once the session has
  // left the phases of its work. The Soniox stand-in's script says what was
  // heard.
  async speak(start: 'start' | 'execute-start' = 'start'): Promise<void> {
    const working = ['recording', 'transcribing', 'correcting', 'planning', 'executing'];
    this.kivo(start);
    await expect.poll(async () => (await this.status()).phase, { timeout: 20_000 }).toBe('recording');
    await new Promise((r) => setTimeout(r, 1000));
    this.kivo('stop');
    await expect.poll(async () => working.includes(String((await this.status()).phase)), { timeout: 30_000 }).toBe(false);
  }

  cleanup(): void {
    this.chat?.kill('SIGTERM');
    this.soniox?.kill('SIGTERM');
    rmSync(this.root, { recursive: true, force: true });
  }
}

// A mono 16 kHz WAV of `samples` silent samples, as `dir`/retained.wav.
export function silentWav(dir: string, samples = 160): string {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + samples * 2, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(16000, 24);
  header.writeUInt32LE(32000, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(samples * 2, 40);
  const path = join(dir, 'retained.wav');
  writeFileSync(path, Buffer.concat([header, Buffer.alloc(samples * 2)]), { mode: 0o600 });
  return path;
}

// Writes settings.json as a user would and waits until the daemon has read it.
export async function editSettingsByHand(daemon: Daemon, changes: Record<string, unknown>): Promise<void> {
  writeFileSync(daemon.settingsFile, JSON.stringify({ ...daemon.readSettings(), ...changes }, null, 2));
  await expect
    .poll(async () => {
      const served = await (await fetch(`${daemon.base}/api/settings`)).json();
      return Object.entries(changes).every(([k, v]) => served[k] === v);
    })
    .toBe(true);
}

export interface PageProblems {
  errors: string[];
}

// Collects page errors and content-security-policy violations of a page.
export async function watchProblems(page: Page, problems: PageProblems): Promise<void> {
  page.on('pageerror', (error) => problems.errors.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) {
      problems.errors.push(`CSP: ${message.text()}`);
    }
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`Content Security Policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
}

type Fixtures = { daemon: Daemon; seed: Seed; problems: PageProblems };

export const test = base.extend<Fixtures>({
  seed: [{}, { option: true }],
  daemon: async ({ seed }, use) => {
    const daemon = new Daemon();
    try {
      daemon.seed(seed);
      if (seed.chat) await daemon.startChat(seed.chat);
      if (seed.soniox) await daemon.startSoniox(seed.soniox);
      if (seed.desktop) daemon.useDesktop();
      await daemon.start();
      await use(daemon);
    } finally {
      await daemon.stop().catch(() => {});
      daemon.cleanup();
    }
  },
  problems: async ({}, use) => {
    await use({ errors: [] });
  },
  page: async ({ page, problems }, use) => {
    await watchProblems(page, problems);
    await use(page);
    expect(problems.errors, 'page errors and CSP violations').toEqual([]);
  },
});

export { expect };
