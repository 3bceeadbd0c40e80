// History and dictionary pages benchmark (not a test): a Release daemon with
// 10,000 sessions, 1,000 timing rows and 10,000 dictionary entries, Debian's
// Chromium through Playwright.
//
//   node bench/web_history.mjs [build directory, default build-release]
//
// Twenty runs of each step, every one in a fresh window, each beside its
// baseline in the same run: the same route's JSON fetched and parsed by the
// page itself (an evaluated fetch). Prints p50/p95 of both and the difference.
// Then the longest frame while scrolling the dictionary page from top to
// bottom, and the main-thread time of an idle dictionary page over 60 s (its
// two-second reloads) beside an evaluated loop fetching GET /api/dictionary
// every 2 s.
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium, fetchLoopPage, idleTaskMs, makeHome, ms, percentile, programs, report, startDaemon, stopDaemon, timed } from './web_home.mjs';

const { kivo, seedTool } = programs(process.argv[2]);
const RUNS = Number(process.env.KIVO_BENCH_RUNS ?? 20);
const IDLE_MS = Number(process.env.KIVO_BENCH_IDLE_MS ?? 60_000);
const SESSIONS = 10_000;
const TIMING_ROWS = 1_000;
const ENTRIES = 10_000;

// A temporary home with the desktop stand-ins, the history and the dictionary.
const { home, dirs, env } = makeHome('kivo-history-bench-', { history_enabled: true });

// The long session is written last, so it is the newest and the first row.
const words = Array.from({ length: 1500 }, (_, i) => `word${i % 97}`);
const corrected = words.map((w, i) => (i % 10 === 0 ? `${w},` : w));
const records = join(home, 'records.json');
writeFileSync(records, JSON.stringify({ sessions: [{ id: 'long-transcript', created_at: '2026-02-01T00:00:00Z', raw_text: words.join(' '), corrected_text: corrected.join(' ') }] }));
const started = Date.now();
const seeded = spawnSync(seedTool, ['many', String(SESSIONS), String(TIMING_ROWS), 'records', records], { env, encoding: 'utf8' });
if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.stderr}`);
console.log(`seeded ${SESSIONS + 1} sessions and ${TIMING_ROWS} timing rows in ${((Date.now() - started) / 1000).toFixed(1)} s`);

mkdirSync(join(dirs.data, 'kivo'), { recursive: true, mode: 0o700 });
const entries = Array.from({ length: ENTRIES }, (_, i) => ({
  id: `entry-${i}`,
  revision: 0,
  term: `term${String(i).padStart(5, '0')}`,
  original: '',
  description: i % 20 === 0 ? 'project name' : `description ${i}`,
  status: i % 50 === 0 ? 'pending' : i % 37 === 0 ? 'rejected' : 'accepted',
  usage_score: 0,
  score_updated_at: 0,
  score_adjustment: (i * 7) % 100,
}));
writeFileSync(join(dirs.data, 'kivo/auto-dictionary.json'), JSON.stringify({ entries }, null, 2), { mode: 0o600 });

const { daemon, base } = await startDaemon(kivo, { dirs, env });

// The baseline: the route's JSON fetched and parsed by the page.
async function fetched(page, path) {
  return page.evaluate(async (path) => {
    const start = performance.now();
    await (await fetch(path, { headers: { Accept: 'application/json' } })).json();
    return performance.now() - start;
  }, path);
}

const rowsListed = (n) => `return document.querySelectorAll('#history-list [data-session]').length === ${n} && document.querySelector('#history-list').getAttribute('aria-busy') === 'false'`;

const browser = await chromium.launch({ executablePath: process.env.KIVO_CHROMIUM ?? '/usr/bin/chromium' });
try {
  const firstPage = await (await fetch(`${base}/api/history`)).json();
  const next = firstPage.next_cursor;
  const searchTotal = (await (await fetch(`${base}/api/history?q=budget`)).json()).total;
  const dictionarySearch = entries.filter((e) => `${e.term} ${e.description}`.includes('project name')).length;

  const steps = {
    list: [[], []],
    older: [[], []],
    search: [[], []],
    performance: [[], []],
    diff: [[], []],
    dictionary: [[], []],
    dictionarySearch: [[], []],
  };
  // When the page, started from navigation, sent its first request to `path`:
  // the part of a page's time that is the page starting up at all.
  const startup = { list: [], dictionary: [] };
  const requestStart = (page, path) =>
    page.evaluate((path) => performance.getEntriesByType('resource').find((r) => new URL(r.name).pathname === path)?.startTime ?? NaN, path);
  for (let run = 0; run < RUNS; run++) {
    // The measuring code runs in the page beside its own scripts.
    const context = await browser.newContext({ bypassCSP: true });
    await context.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
    const page = await context.newPage();

    await page.goto(`${base}/history`, { waitUntil: 'commit' });
    await page.waitForFunction(`(() => { ${rowsListed(50)} })()`, undefined, { polling: 'raf' });
    steps.list[0].push(await page.evaluate(() => performance.now()));
    startup.list.push(await requestStart(page, '/api/history'));
    steps.list[1].push(await fetched(page, '/api/history'));

    steps.older[0].push(
      await timed(page, "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Older →').click()", "return document.querySelector('.history-count').textContent.startsWith('51–100 ')"),
    );
    steps.older[1].push(await fetched(page, `/api/history?cursor=${encodeURIComponent(next)}`));

    steps.search[0].push(
      await timed(
        page,
        "const input = document.querySelector('#history-filters input[type=search]'); input.value = 'budget'; input.dispatchEvent(new Event('input', { bubbles: true })); document.querySelector('#history-filters').requestSubmit();",
        `return document.querySelector('.history-count').textContent.endsWith(' of ${searchTotal} sessions') && document.querySelectorAll('#history-list [data-session]').length === 50`,
      ),
    );
    steps.search[1].push(await fetched(page, '/api/history?q=budget'));

    await page.goto(`${base}/history`);
    await page.waitForFunction(`(() => { ${rowsListed(50)} })()`, undefined, { polling: 'raf' });
    steps.performance[0].push(
      await timed(
        page,
        "document.querySelector('#performance-title').click()",
        "const steps = [...document.querySelectorAll('#performance-panel summary')].find((s) => s.textContent.startsWith('Step timings')); if (steps && !steps.parentElement.open) steps.click(); return document.querySelectorAll('#performance-panel table').length === 2 && document.querySelectorAll('#performance-panel table')[1].querySelectorAll('tbody tr').length === 50",
      ),
    );
    steps.performance[1].push(await fetched(page, '/api/performance'));

    steps.diff[0].push(
      await timed(
        page,
        "document.querySelector('[data-session=\"long-transcript\"]').click()",
        "const line = document.querySelector('[aria-label=\"Inline transcript changes\"]'); return !!line && line.children.length > 1",
      ),
    );
    steps.diff[1].push(await fetched(page, '/api/history/long-transcript'));

    await page.goto(`${base}/dictionary`, { waitUntil: 'commit' });
    await page.waitForFunction(
      (n) => document.querySelector('#entry-count')?.textContent === `${n} of ${n} entries`,
      ENTRIES,
      { polling: 'raf' },
    );
    steps.dictionary[0].push(await page.evaluate(() => performance.now()));
    startup.dictionary.push(await requestStart(page, '/api/dictionary'));
    steps.dictionary[1].push(await fetched(page, '/api/dictionary'));

    steps.dictionarySearch[0].push(
      await timed(
        page,
        "const input = document.querySelector('#search'); input.value = 'project name'; input.dispatchEvent(new Event('input', { bubbles: true }));",
        `return document.querySelector('#entry-count').textContent === '${dictionarySearch} of ${ENTRIES} entries'`,
      ),
    );
    steps.dictionarySearch[1].push(await fetched(page, '/api/dictionary'));
    await context.close();
  }
  console.log(`${RUNS} runs each; ${SESSIONS + 1} sessions, ${TIMING_ROWS} timing rows, ${ENTRIES} dictionary entries`);
  report('"/history" (advanced) to 50 rows', ...steps.list);
  console.log(`  of which the page starting up until it sends GET /api/history: p50 ${ms(percentile(startup.list, 50))} p95 ${ms(percentile(startup.list, 95))}`);
  report('"Older →" to the next rows', ...steps.older);
  report(`a search to its rows (${searchTotal} matches)`, ...steps.search);
  report('performance panel to both tables', ...steps.performance);
  report('a 3,000-token transcript to its diff', ...steps.diff);
  report('"/dictionary" to the count line', ...steps.dictionary);
  console.log(`  of which the page starting up until it sends GET /api/dictionary: p50 ${ms(percentile(startup.dictionary, 50))} p95 ${ms(percentile(startup.dictionary, 95))}`);
  report(`a dictionary search to its rows (${dictionarySearch})`, ...steps.dictionarySearch);

  // The longest frame while the dictionary page scrolls from top to bottom.
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, bypassCSP: true });
  await context.addInitScript(() => localStorage.setItem('kivo-ui-mode', 'advanced'));
  const page = await context.newPage();
  await page.goto(`${base}/dictionary`);
  await page.waitForFunction((n) => document.querySelector('#entry-count')?.textContent === `${n} of ${n} entries`, ENTRIES);
  const longest = await page.evaluate(async () => {
    let worst = 0;
    let last = performance.now();
    while (window.scrollY + window.innerHeight < document.documentElement.scrollHeight - 1) {
      window.scrollBy(0, 120);
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      worst = Math.max(worst, now - last);
      last = now;
    }
    return worst;
  });
  console.log(`longest frame scrolling "/dictionary" top to bottom: ${ms(longest)}`);

  // Idle: the dictionary page beside an evaluated two-second fetch loop.
  const polling = await fetchLoopPage(context, base, '/api/dictionary', 2000);
  const [idleMs, loopMs] = await idleTaskMs(context, [page, polling], IDLE_MS);
  console.log(
    `main-thread time over ${IDLE_MS / 1000} s: idle "/dictionary" ${ms(idleMs)}, evaluated GET /api/dictionary loop ${ms(loopMs)} (difference ${ms(idleMs - loopMs)})`,
  );
  await context.close();
} finally {
  await browser.close();
  await stopDaemon(daemon, home);
}
