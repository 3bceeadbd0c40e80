// Browser interface load benchmark (not a test): a Release daemon with a
// seeded home, Debian's Chromium through Playwright.
//
//   node bench/web_load.mjs [build directory, default build-release]
//
// 1. Twenty fresh browser contexts each open "/" and wait until the settings
//    state reads "Saved" with the form enabled (time from navigation start);
//    the baseline is "/hyper-guide" (a small text page of the same daemon) in
//    the same contexts. Prints p50/p95 of both and the difference.
// 2. The script and stylesheet the page loads, raw and gzip-compressed.
// 3. Main-thread time over 60 s of an idle settings window beside
//    "/hyper-guide" polling GET /api/status every 700 ms from an evaluated
//    loop (both windows at once, from Chromium's own task accounting).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const build = resolve(process.argv[2] ?? join(root, 'build-release'));
const { chromium } = createRequire(join(root, 'web/package.json'))('@playwright/test');
const CONTEXTS = 20;
const IDLE_MS = Number(process.env.KIVO_BENCH_IDLE_MS ?? 60_000);

const kivo = join(build, 'src/main/kivo');
const seedTool = join(build, 'tests/web/kivo_web_seed');
for (const file of [kivo, seedTool]) {
  if (!existsSync(file)) throw new Error(`${file} is missing: build kivo and kivo_web_seed in ${build}`);
}

// A temporary home with the desktop stand-ins, settings, keys and shortcuts.
const home = mkdtempSync(join(tmpdir(), 'kivo-web-bench-'));
const dirs = Object.fromEntries(['home', 'config', 'data', 'state', 'bin', 'runtime'].map((d) => [d, join(home, d)]));
for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true, mode: 0o700 });
for (const program of ['hyprctl', 'omarchy', 'pactl', 'pgrep']) {
  symlinkSync(join(root, 'tests/stand-ins', program), join(dirs.bin, program));
}
writeFileSync(join(dirs.state, 'pactl.out'), '[]');
writeFileSync(join(dirs.state, 'pgrep.status'), '1\n');
const env = {
  PATH: `${dirs.bin}:/usr/bin:/bin`,
  HOME: dirs.home,
  XDG_CONFIG_HOME: dirs.config,
  XDG_DATA_HOME: dirs.data,
  XDG_RUNTIME_DIR: dirs.runtime,
  KIVO_STANDIN_DIR: dirs.state,
  KIVO_STANDIN_HOME: join(root, 'tests/stand-ins'),
};
mkdirSync(join(dirs.config, 'kivo'), { recursive: true, mode: 0o700 });
writeFileSync(join(dirs.config, 'kivo/settings.json'), JSON.stringify({ correction_enabled: true, history_enabled: true }), { mode: 0o600 });
writeFileSync(join(dirs.config, 'kivo/keys.env'), 'SONIOX_API_KEY=soniox-key-1234\nCEREBRAS_API_KEY=cerebras-key-1234\n', { mode: 0o600 });
const seeded = spawnSync(seedTool, ['shortcuts', 'SUPER + D', 'SUPER + R', 'plain'], { env, encoding: 'utf8' });
if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.stderr}`);

const daemon = spawn(kivo, ['daemon', '--headless', '--port', '0'], { env, stdio: ['ignore', 'ignore', 'ignore'] });
const portFile = join(dirs.runtime, 'kivo/port');
for (let waited = 0; !existsSync(portFile); waited += 25) {
  if (waited > 30_000 || daemon.exitCode !== null) throw new Error('kivo daemon did not start');
  await new Promise((r) => setTimeout(r, 25));
}
await new Promise((r) => setTimeout(r, 500));
const base = `http://127.0.0.1:${readFileSync(portFile, 'utf8').trim()}`;

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const ms = (v) => `${v.toFixed(1)} ms`;

const browser = await chromium.launch({ executablePath: process.env.KIVO_CHROMIUM ?? '/usr/bin/chromium' });
try {
  const settings = [];
  const guide = [];
  for (let i = 0; i < CONTEXTS; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${base}/hyper-guide`);
    guide.push(await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd));
    await page.goto(`${base}/`, { waitUntil: 'commit' });
    await page.waitForFunction(
      () =>
        document.querySelector('#settings-state')?.textContent === 'Saved' &&
        document.querySelector('#settings-form select:enabled') !== null,
      undefined,
      { polling: 'raf' },
    );
    settings.push(await page.evaluate(() => performance.now()));
    await context.close();
  }
  const p = (values) => [percentile(values, 50), percentile(values, 95)];
  const [s50, s95] = p(settings);
  const [g50, g95] = p(guide);
  console.log(`settings page ready ("Saved", form enabled): p50 ${ms(s50)}  p95 ${ms(s95)}`);
  console.log(`/hyper-guide loaded (baseline):              p50 ${ms(g50)}  p95 ${ms(g95)}`);
  console.log(`difference:                                  p50 ${ms(s50 - g50)}  p95 ${ms(s95 - g95)}`);

  const index = await (await fetch(`${base}/`)).text();
  for (const [kind, pattern] of [
    ['script', /src="(\/assets\/index-[^"]+\.js)"/],
    ['stylesheet', /href="(\/assets\/index-[^"]+\.css)"/],
  ]) {
    const path = index.match(pattern)[1];
    const bytes = Buffer.from(await (await fetch(`${base}${path}`)).arrayBuffer());
    console.log(`${kind} ${path}: ${bytes.length} bytes, ${gzipSync(bytes, { level: 9 }).length} gzip`);
  }

  // Both windows idle side by side for the same minute.
  const context = await browser.newContext();
  const idle = await context.newPage();
  await idle.goto(`${base}/`);
  await idle.waitForFunction(() => document.querySelector('#settings-state')?.textContent === 'Saved');
  const polling = await context.newPage();
  await polling.goto(`${base}/hyper-guide`);
  await polling.evaluate(() => {
    const round = async () => {
      try {
        await (await fetch('/api/status', { headers: { Accept: 'application/json' } })).json();
      } catch {
        // the next round tries again
      }
      setTimeout(round, 700);
    };
    void round();
  });
  const sessions = await Promise.all([idle, polling].map((page) => context.newCDPSession(page)));
  const taskSeconds = async (session) => {
    const { metrics } = await session.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'TaskDuration').value;
  };
  await Promise.all(sessions.map((s) => s.send('Performance.enable')));
  const before = await Promise.all(sessions.map(taskSeconds));
  await new Promise((r) => setTimeout(r, IDLE_MS));
  const after = await Promise.all(sessions.map(taskSeconds));
  const [idleMs, pollMs] = after.map((v, i) => (v - before[i]) * 1000);
  console.log(`main-thread time over ${IDLE_MS / 1000} s: idle settings window ${ms(idleMs)}, /hyper-guide polling status ${ms(pollMs)} (ratio ${(idleMs / pollMs).toFixed(2)})`);
  await context.close();
} finally {
  await browser.close();
  daemon.kill('SIGTERM');
  await new Promise((r) => daemon.once('exit', r));
  rmSync(home, { recursive: true, force: true });
}
