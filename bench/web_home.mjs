// What the browser benchmarks share: the Release build's kivo and seeding
// tool, a temporary home with the desktop stand-ins, the daemon on it and the
// stand-in servers, and the timing and reporting of a step in a page.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const { chromium } = createRequire(join(root, 'web/package.json'))('@playwright/test');

// The programs of the build directory named on the command line.
export function programs(argument) {
  const build = resolve(argument ?? join(root, 'build-release'));
  const kivo = join(build, 'src/main/kivo');
  const seedTool = join(build, 'tests/web/kivo_web_seed');
  for (const file of [kivo, seedTool]) {
    if (!existsSync(file)) throw new Error(`${file} is missing: build kivo and kivo_web_seed in ${build}`);
  }
  // The recorder stand-in, for a desktop daemon (built with the tests).
  return { kivo, seedTool, pwRecord: join(build, 'stand-ins/pw-record') };
}

// A temporary home with the desktop stand-ins and the given settings; `more`
// names further programs to put on PATH: stand-ins by name, or [name, path].
export function makeHome(prefix, settings, more = []) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const dirs = Object.fromEntries(['home', 'config', 'data', 'state', 'bin', 'runtime'].map((d) => [d, join(home, d)]));
  for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  for (const program of ['hyprctl', 'omarchy', 'pactl', 'pgrep', ...more]) {
    const [name, path] = Array.isArray(program) ? program : [program, join(root, 'tests/stand-ins', program)];
    symlinkSync(path, join(dirs.bin, name));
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
  writeFileSync(join(dirs.config, 'kivo/settings.json'), JSON.stringify(settings), { mode: 0o600 });
  return { home, dirs, env };
}

// `kivo daemon` on the home (headless unless `desktop`); resolves once it
// serves, with its address.
export async function startDaemon(kivo, { dirs, env }, { desktop = false } = {}) {
  const args = ['daemon', ...(desktop ? [] : ['--headless']), '--port', '0'];
  const daemon = spawn(kivo, args, { env, stdio: ['ignore', 'ignore', 'ignore'] });
  const portFile = join(dirs.runtime, 'kivo/port');
  for (let waited = 0; !existsSync(portFile); waited += 25) {
    if (waited > 30_000 || daemon.exitCode !== null) throw new Error('kivo daemon did not start');
    await new Promise((r) => setTimeout(r, 25));
  }
  await new Promise((r) => setTimeout(r, 500));
  return { daemon, base: `http://127.0.0.1:${readFileSync(portFile, 'utf8').trim()}` };
}

export async function stopDaemon(daemon, home) {
  daemon.kill('SIGTERM');
  await new Promise((r) => daemon.once('exit', r));
  rmSync(home, { recursive: true, force: true });
}

// A stand-in server of tests/stand-ins (`chat` or `soniox`) in `dir` with
// its script; resolves once it listens, with its process and port.
export async function startStandIn(name, dir, script) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${name}.json`), JSON.stringify(script));
  const child = spawn('/usr/bin/python3', [join(root, `tests/stand-ins/${name}_server.py`), '--dir', dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  const portFile = join(dir, `${name}.port`);
  for (let waited = 0; !existsSync(portFile); waited += 25) {
    if (waited > 20_000 || child.exitCode !== null) throw new Error(`the ${name} stand-in did not start`);
    await new Promise((r) => setTimeout(r, 25));
  }
  return { child, port: Number(readFileSync(portFile, 'utf8').trim()) };
}

export const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

// Chromium's main-thread task time of each page over `ms` of idling.
export async function idleTaskMs(context, pages, ms) {
  const sessions = await Promise.all(pages.map((page) => context.newCDPSession(page)));
  const taskSeconds = async (session) => {
    const { metrics } = await session.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'TaskDuration').value;
  };
  await Promise.all(sessions.map((s) => s.send('Performance.enable')));
  const before = await Promise.all(sessions.map(taskSeconds));
  await new Promise((r) => setTimeout(r, ms));
  const after = await Promise.all(sessions.map(taskSeconds));
  return after.map((v, i) => (v - before[i]) * 1000);
}

// A "/hyper-guide" window of `context` fetching `path` every `everyMs` from
// an evaluated loop: the baseline beside an idle page's own polling.
export async function fetchLoopPage(context, base, path, everyMs) {
  const page = await context.newPage();
  await page.goto(`${base}/hyper-guide`);
  await page.evaluate(
    ({ path, everyMs }) => {
      const round = async () => {
        try {
          await (await fetch(path, { headers: { Accept: 'application/json' } })).json();
        } catch {
          // the next round tries again
        }
        setTimeout(round, everyMs);
      };
      void round();
    },
    { path, everyMs },
  );
  return page;
}

export const ms = (v) => `${v.toFixed(1)} ms`.padStart(10);

// Runs `action` in the page and waits, frame by frame, until `ready` holds;
// the time between the two in the page's own clock. Both are function bodies
// given `arg`.
export async function timed(page, action, ready, arg) {
  return page.evaluate(
    async ({ action, ready, arg }) => {
      const act = new Function('arg', action);
      const done = new Function('arg', ready);
      const start = performance.now();
      act(arg);
      while (!done(arg)) await new Promise((r) => requestAnimationFrame(r));
      return performance.now() - start;
    },
    { action, ready, arg },
  );
}

// One line: p50/p95 of a step, of its baseline and their difference.
export function report(name, measured, baseline, baselineName = 'fetch') {
  const [m50, m95, b50, b95] = [percentile(measured, 50), percentile(measured, 95), percentile(baseline, 50), percentile(baseline, 95)];
  console.log(`${name.padEnd(44)} p50 ${ms(m50)} p95 ${ms(m95)} | ${baselineName} p50 ${ms(b50)} p95 ${ms(b95)} | difference p50 ${ms(m50 - b50)} p95 ${ms(m95 - b95)}`);
}
