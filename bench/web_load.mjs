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
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { chromium, fetchLoopPage, idleTaskMs, makeHome, percentile, programs, startDaemon, stopDaemon } from './web_home.mjs';

const { kivo, seedTool } = programs(process.argv[2]);
const CONTEXTS = 20;
const IDLE_MS = Number(process.env.KIVO_BENCH_IDLE_MS ?? 60_000);

// A temporary home with the desktop stand-ins, settings, keys and shortcuts.
const { home, dirs, env } = makeHome('kivo-web-bench-', { correction_enabled: true, history_enabled: true });
writeFileSync(join(dirs.config, 'kivo/keys.env'), 'SONIOX_API_KEY=soniox-key-1234\nCEREBRAS_API_KEY=cerebras-key-1234\n', { mode: 0o600 });
const seeded = spawnSync(seedTool, ['shortcuts', 'SUPER + D', 'SUPER + R', 'plain'], { env, encoding: 'utf8' });
if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.stderr}`);

const { daemon, base } = await startDaemon(kivo, { dirs, env });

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
  const polling = await fetchLoopPage(context, base, '/api/status', 700);
  const [idleMs, pollMs] = await idleTaskMs(context, [idle, polling], IDLE_MS);
  console.log(`main-thread time over ${IDLE_MS / 1000} s: idle settings window ${ms(idleMs)}, /hyper-guide polling status ${ms(pollMs)} (ratio ${(idleMs / pollMs).toFixed(2)})`);
  await context.close();
} finally {
  await browser.close();
  await stopDaemon(daemon, home);
}
