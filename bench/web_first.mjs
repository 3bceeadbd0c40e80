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
//    The page times itself: a script given to the context before it loads
//    checks each animation frame for the content and, in the first frame
//    that holds it, lays the page out (as that frame is about to) and notes
//    the time: the content is then styled and placed, with only the paint
//    left (a few ms, for the plain page too; a task after the paint would
//    also count whatever else the page runs first). Playwright's own waiting
//    is kept off the page while it loads: waiting for a selector or a
//    function injects its 300 KB helper script, a 60-70 ms task on the
//    page's main thread that a user's window never runs, and that held the
//    page's script back behind it.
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

const PLAIN = ['/hyper-guide', 'pre'];
const pages = [
  ['"/" to the settings form', '/', '#settings-form select:enabled'],
  ['"/history" to its first row', '/history', '#history-list .history-basic-row'],
  ['"/dictionary" to its first term', '/dictionary', 'input[aria-label^="Term for "]'],
];

// Given to each context before its pages load: the time the content of
// `selectors[path]` was first drawn, in `window.__kivoFirstContent`.
function firstContentProbe(selectors) {
  const selector = selectors[location.pathname];
  if (!selector) return;
  const frame = () => {
    if (!document.querySelector(selector)) return requestAnimationFrame(frame);
    document.body.getBoundingClientRect();
    window.__kivoFirstContent = performance.now();
  };
  requestAnimationFrame(frame);
}

// Navigates and waits from outside the page, looking only after it had time
// to load; the page's own record of its first content.
async function firstContent(page, url) {
  await page.goto(url, { waitUntil: 'commit' });
  await new Promise((r) => setTimeout(r, 700));
  for (let waited = 0; waited < 15_000; waited += 100) {
    const at = await page.evaluate('window.__kivoFirstContent ?? null');
    if (at !== null) return at;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${url}: no first content within 15 s`);
}

const selectors = Object.fromEntries([PLAIN, ...pages.map(([, path, selector]) => [path, selector])]);
const browser = await chromium.launch({ executablePath: process.env.KIVO_CHROMIUM ?? '/usr/bin/chromium' });
try {
  const measured = pages.map(() => [[], []]);
  for (let run = 0; run < RUNS; run++) {
    for (const [i, [, path]] of pages.entries()) {
      const context = await browser.newContext();
      await context.addInitScript(firstContentProbe, selectors);
      const page = await context.newPage();
      measured[i][1].push(await firstContent(page, `${base}${PLAIN[0]}`));
      measured[i][0].push(await firstContent(page, `${base}${path}`));
      await context.close();
    }
  }
  console.log(`${RUNS} fresh windows each; ${SESSIONS} sessions, ${ENTRIES} dictionary entries`);
  for (const [i, [name]] of pages.entries()) report(name, ...measured[i], '/hyper-guide');

  const context = await browser.newContext();
  const idle = await context.newPage();
  await idle.goto(`${base}/dictionary`);
  await idle.waitForSelector(pages[2][2]);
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
