// First content of the three data pages (benchmark, not a test): a daemon
// with 10,000 seeded sessions and 300 dictionary entries, Debian's Chromium
// through Playwright.
//
//   node bench/web_first.mjs [build directory, default build-release]
//
// 1. Twenty fresh browser contexts, each from navigation start to the first
//    meaningful content of "/" (the settings form enabled), "/history" (its
//    first row) and "/dictionary" (its first term), each beside "/hyper-guide"
//    (a small page of the same daemon, loaded in the same context just
//    before). Prints p50/p95 of each and the difference.
// 2. Main-thread time over 30 s of an idle dictionary window beside
//    "/hyper-guide" polling GET /api/status every 700 ms (both at once).
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium, fetchLoopPage, idleTaskMs, makeHome, ms, programs, report, startDaemon, stopDaemon } from './web_home.mjs';

const { kivo, seedTool } = programs(process.argv[2]);
const RUNS = Number(process.env.KIVO_BENCH_RUNS ?? 20);
const IDLE_MS = Number(process.env.KIVO_BENCH_IDLE_MS ?? 30_000);
const SESSIONS = 10_000;
const ENTRIES = 300;

const { home, dirs, env } = makeHome('kivo-first-bench-', { correction_enabled: true, history_enabled: true });
writeFileSync(join(dirs.config, 'kivo/keys.env'), 'SONIOX_API_KEY=soniox-key-1234\nCEREBRAS_API_KEY=cerebras-key-1234\n', { mode: 0o600 });
const seeded = spawnSync(seedTool, ['shortcuts', 'SUPER + D', 'SUPER + R', 'plain', 'many', String(SESSIONS), '0'], { env, encoding: 'utf8' });
if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.stderr}`);
mkdirSync(join(dirs.data, 'kivo'), { recursive: true, mode: 0o700 });
const entries = Array.from({ length: ENTRIES }, (_, i) => ({
  id: `entry-${i}`,
  revision: 0,
  term: `term${String(i).padStart(3, '0')}`,
  original: '',
  description: `description ${i}`,
  status: i % 50 === 0 ? 'pending' : 'accepted',
  usage_score: 0,
  score_updated_at: 0,
  score_adjustment: (i * 7) % 100,
}));
writeFileSync(join(dirs.data, 'kivo/auto-dictionary.json'), JSON.stringify({ entries }, null, 2), { mode: 0o600 });

const { daemon, base } = await startDaemon(kivo, { dirs, env });

const pages = [
  ['"/" to the settings form', '/', () => document.querySelector('#settings-form select:enabled') !== null],
  ['"/history" to its first row', '/history', () => document.querySelector('#history-list .history-basic-row') !== null],
  ['"/dictionary" to its first term', '/dictionary', () => document.querySelector('input[aria-label^="Term for "]') !== null],
];

const browser = await chromium.launch({ executablePath: process.env.KIVO_CHROMIUM ?? '/usr/bin/chromium' });
try {
  const measured = pages.map(() => [[], []]);
  for (let run = 0; run < RUNS; run++) {
    for (const [i, [, path, ready]] of pages.entries()) {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(`${base}/hyper-guide`);
      measured[i][1].push(await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd));
      await page.goto(`${base}${path}`, { waitUntil: 'commit' });
      await page.waitForFunction(ready, undefined, { polling: 'raf' });
      measured[i][0].push(await page.evaluate(() => performance.now()));
      await context.close();
    }
  }
  console.log(`${RUNS} fresh windows each; ${SESSIONS} sessions, ${ENTRIES} dictionary entries`);
  for (const [i, [name]] of pages.entries()) report(name, ...measured[i], '/hyper-guide');

  const context = await browser.newContext();
  const idle = await context.newPage();
  await idle.goto(`${base}/dictionary`);
  await idle.waitForFunction(pages[2][2]);
  const polling = await fetchLoopPage(context, base, '/api/status', 700);
  const [idleMs, pollMs] = await idleTaskMs(context, [idle, polling], IDLE_MS);
  console.log(
    `main-thread time over ${IDLE_MS / 1000} s: idle "/dictionary" ${ms(idleMs)}, /hyper-guide polling status ${ms(pollMs)} (ratio ${(idleMs / pollMs).toFixed(2)})`,
  );
  await context.close();
} finally {
  await browser.close();
  await stopDaemon(daemon, home);
}
