// Composer, review and feedback windows benchmark (not a test): a Release
// desktop daemon on the stand-ins (Hyprland, the recorder, Soniox, and the
// chat server as the model and the feedback service), Debian's Chromium
// through Playwright.
//
//   node bench/web_windows.mjs [build directory, default build-release]
//
// 1. Main-thread time over 60 s of three idle windows, each beside its
//    baseline in the same run: "/hyper-guide" fetching the window's own route
//    at the window's cadence from an evaluated loop.
//    - the composer holding a 4,000-character draft (GET /api/composer 500 ms
//      after each reply);
//    - the correction review with 17 messages, the most a review holds
//      (the greeting and eight explanations answered; GET /api/review,
//      likewise);
//    - the feedback page with 1,000 messages (GET /api/feedback/state and
//      GET /api/feedback/messages every 3 s).
// 2. Twenty times, "Send" on the feedback page until "Sent. Replies will
//    appear here." for a message with a 1 MiB recording, beside the same
//    body posted by an evaluated fetch. Prints p50/p95 and the differences.
import { spawnSync } from 'node:child_process';
import { readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium, idleTaskMs, makeHome, ms, programs, report, startDaemon, startStandIn, stopDaemon, timed } from './web_home.mjs';

const { kivo, seedTool, pwRecord } = programs(process.argv[2]);
const RUNS = Number(process.env.KIVO_BENCH_RUNS ?? 20);
const IDLE_MS = Number(process.env.KIVO_BENCH_IDLE_MS ?? 60_000);
const DRAFT_CHARS = 4_000;
// An explanation and its answer each; the daemon takes no explanation once a
// review holds more than 15 messages.
const REVIEW_TURNS = 8;
const FEEDBACK_MESSAGES = 1_000;
const RECORDING_BYTES = 1 << 20;
const SENT = 'Sent. Replies will appear here.';

const TERMINAL = { address: '0x2b', class: 'foot', title: '~', pid: 41 };
const MESSAGING = { address: '0x1a', class: 'zentmail', title: 'Inbox - Zentmail', pid: 42 };

// A desktop home: both keys, the composer for Zentmail, retained audio.
const { home, dirs, env } = makeHome(
  'kivo-windows-bench-',
  { onboarding_completed: true, pre_roll_ms: 0, history_enabled: true, archive_enabled: true, message_composer_apps: 'Zentmail' },
  ['wl-copy', 'wl-paste', ['pw-record', pwRecord]],
);
writeFileSync(join(dirs.config, 'kivo/keys.env'), 'SONIOX_API_KEY=soniox-key-1234\nCEREBRAS_API_KEY=cerebras-key-1234\n', { mode: 0o600 });
writeFileSync(join(dirs.config, 'kivo/feedback-key'), 'ab'.repeat(32), { mode: 0o600 });

// A history entry with a 1 MiB recording (16 kHz mono 16-bit) to attach.
const wav = Buffer.alloc(RECORDING_BYTES);
wav.write('RIFF', 0);
wav.writeUInt32LE(RECORDING_BYTES - 8, 4);
wav.write('WAVEfmt ', 8);
wav.writeUInt32LE(16, 16);
wav.writeUInt16LE(1, 20);
wav.writeUInt16LE(1, 22);
wav.writeUInt32LE(16_000, 24);
wav.writeUInt32LE(32_000, 28);
wav.writeUInt16LE(2, 32);
wav.writeUInt16LE(16, 34);
wav.write('data', 36);
wav.writeUInt32LE(RECORDING_BYTES - 44, 40);
for (let i = 44; i < RECORDING_BYTES; i += 2) wav.writeInt16LE(Math.round(3000 * Math.sin(i / 20)), i);
writeFileSync(join(home, 'recording.wav'), wav);
const records = join(home, 'records.json');
writeFileSync(records, JSON.stringify({ sessions: [{ id: 'bench-recording', raw_text: 'the bench recording', corrected_text: 'The bench recording.', wav: join(home, 'recording.wav') }] }));
const seeded = spawnSync(seedTool, ['records', records], { env, encoding: 'utf8' });
if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.stderr}`);

// The model answers every explanation; the feedback service holds 1,000 messages.
const feedbackMessages = Array.from({ length: FEEDBACK_MESSAGES }, (_, i) => ({
  id: i + 1,
  sender: i % 3 === 2 ? 'developer' : 'user',
  text: `Message ${i + 1}: ${'the dictation pasted into the wrong window after a long pause. '.repeat(1 + (i % 4))}`,
  created: 1_765_000_000 + i * 60,
}));
// Each answer differs from the one before: the daemon refuses a repeated one.
const answers = Array.from({ length: REVIEW_TURNS }, (_, i) => {
  const content = JSON.stringify({ reply: `I will learn “New York” (${i + 1}).`, entries: [{ term: 'New York', description: `the city, note ${i + 1}` }] });
  return { json: { choices: [{ finish_reason: 'stop', index: 0, message: { role: 'assistant', content } }] } };
});

// Hyprland's window list and focus, replaced at once: the daemon reads them meanwhile.
function windows(list, active) {
  const file = join(dirs.state, 'hyprctl.clients.out');
  writeFileSync(`${file}.tmp`, `[\n${list.map((c) => JSON.stringify(c)).join(',\n')}\n]\n`);
  renameSync(`${file}.tmp`, file);
  writeFileSync(join(dirs.state, 'hyprctl.active'), `${active}\n`);
}
windows([TERMINAL, MESSAGING], TERMINAL.address);

// The daemon's routes, as a page of another window calls them.
function routes(base, token) {
  const getJson = async (path) => (await fetch(`${base}${path}`)).json();
  const post = async (path, body) => {
    const answer = await fetch(`${base}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Kivo-Token': token }, body: JSON.stringify(body) });
    if (!answer.ok) throw new Error(`${path}: ${answer.status} ${await answer.text()}`);
    return answer.json();
  };
  return { getJson, post };
}

// One dictation heard as `text`, through `kivo start` and `kivo stop`;
// resolves once its session's work ended.
async function speak(api, sonioxDir, text) {
  writeFileSync(join(sonioxDir, 'soniox.json'), JSON.stringify({ finished: { tokens: [{ text, is_final: true, confidence: 0.99 }], finished: true } }));
  const run = (action) => {
    const result = spawnSync(kivo, [action], { env, encoding: 'utf8', timeout: 30_000 });
    if (result.status !== 0) throw new Error(`kivo ${action}: ${result.stderr}`);
  };
  const phase = async () => (await api.getJson('/api/status')).phase;
  run('start');
  for (let waited = 0; (await phase()) !== 'recording'; waited += 50) {
    if (waited > 20_000) throw new Error('the dictation did not start');
    await new Promise((r) => setTimeout(r, 50));
  }
  await new Promise((r) => setTimeout(r, 1000));
  run('stop');
  for (let waited = 0; ['recording', 'transcribing', 'correcting'].includes(await phase()); waited += 50) {
    if (waited > 30_000) throw new Error('the dictation did not end');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The review and the draft the windows show; the review's message count.
async function prepare(api, sonioxDir) {
  // The review: a dictation into the terminal, the correction command, then
  // explanations answered by the model.
  await speak(api, sonioxDir, 'Hello New Yolk.');
  await speak(api, sonioxDir, 'Correction.');
  const begun = await api.getJson('/api/review');
  if (!begun) throw new Error('the correction command began no review');
  for (let i = 0; i < REVIEW_TURNS; i++) await api.post('/api/review/message', { id: begun.id, text: `“New York” is the city, explanation ${i + 1}.` });

  // The composer: a dictation into the messaging window, then a draft of
  // 4,000 characters saved as another window would; its window listed
  // under its title, as Hyprland would once the page has set it.
  windows([TERMINAL, MESSAGING], MESSAGING.address);
  await speak(api, sonioxDir, 'See you at noon.');
  const draft = await api.getJson('/api/composer');
  if (!draft) throw new Error('the dictation made no draft');
  const text = 'See you at noon. '.repeat(Math.ceil(DRAFT_CHARS / 17)).slice(0, DRAFT_CHARS);
  await api.post('/api/composer/update', { id: draft.id, revision: draft.revision, draft: text });
  windows([TERMINAL, MESSAGING, { address: '0x3c', class: 'chromium', title: `Kivo · Message composer · ${draft.id}`, pid: 43 }], MESSAGING.address);
  return (await api.getJson('/api/review')).messages.length;
}

// The window at `path` once `ready(count)` holds and, beside it,
// "/hyper-guide" fetching `paths` every `interval` ms (after each reply, or on
// a fixed interval); their main-thread time over the idle period.
async function idle(browser, base, name, path, [ready, count], paths, interval, fixed) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`${base}${path}`);
    await page.waitForFunction(ready, count, { timeout: 30_000 });
    const loop = await context.newPage();
    await loop.goto(`${base}/hyper-guide`);
    await loop.evaluate(
      ({ paths, interval, fixed }) => {
        const fetchAll = () => Promise.all(paths.map(async (p) => (await fetch(p, { headers: { Accept: 'application/json' } })).json())).catch(() => {});
        if (fixed) {
          setInterval(fetchAll, interval);
          void fetchAll();
          return;
        }
        const round = async () => {
          await fetchAll();
          setTimeout(round, interval);
        };
        void round();
      },
      { paths, interval, fixed },
    );
    const [windowMs, loopMs] = await idleTaskMs(context, [page, loop], IDLE_MS);
    console.log(`${name.padEnd(44)} ${ms(windowMs)} | evaluated loop ${ms(loopMs)} | difference ${ms(windowMs - loopMs)}`);
  } catch (e) {
    console.log(`${name}: ${e.message}`);
  } finally {
    await context.close();
  }
}

// "Send" with the recording attached until the page says it was sent, each
// in a freshly loaded page, beside the same body posted by the page itself.
async function sends(browser, base, api, token) {
  // The measuring code runs in the page beside its own scripts.
  const context = await browser.newContext({ bypassCSP: true });
  const page = await context.newPage();
  const clicked = [];
  const posted = [];
  const { audio_sha256 } = await api.getJson('/api/feedback/preview/bench-recording');
  for (let run = 0; run < RUNS; run++) {
    await page.goto(`${base}/feedback`);
    await page.locator('#message').fill(`Bench message ${run + 1}`);
    await page.getByText('Attach a history entry (optional)').click();
    const entry = page.getByLabel('History entry');
    await entry.locator('option[value="bench-recording"]').waitFor({ state: 'attached' });
    await entry.selectOption('bench-recording');
    const audio = page.getByLabel('Include audio recording');
    await audio.waitFor();
    await page.waitForFunction(() => !document.querySelector('#compose input[type=checkbox]:disabled'));
    await audio.check();
    clicked.push(
      await timed(
        page,
        "document.querySelector('#send').click()",
        `return [...document.querySelectorAll('[role=status]')].some((e) => e.textContent === ${JSON.stringify(SENT)})`,
      ),
    );
    posted.push(
      await page.evaluate(
        async ({ body, token }) => {
          const start = performance.now();
          const answer = await fetch('/api/feedback/send', {
            method: 'POST',
            headers: { Accept: 'application/json', 'Content-Type': 'application/json', 'X-Kivo-Token': token },
            body: JSON.stringify({ ...body, nonce: crypto.randomUUID() }),
          });
          await answer.json();
          if (!answer.ok) throw new Error(`POST /api/feedback/send: ${answer.status}`);
          return performance.now() - start;
        },
        { body: { text: `Bench message ${run + 1}`, audio_id: 'bench-recording', audio_sha256 }, token },
      ),
    );
  }
  await context.close();
  // Both kinds of send reached the service with the recording.
  const carried = readFileSync(join(home, 'chat', 'chat.log'), 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((e) => e.event === 'request' && e.method === 'POST' && e.target === '/kivo-feedback/api/messages' && e.body.length > RECORDING_BYTES).length;
  if (carried !== 2 * RUNS) throw new Error(`${carried} of ${2 * RUNS} sends reached the service with the recording`);
  console.log(`${RUNS} sends of a message with a ${RECORDING_BYTES / 1024} KiB recording:`);
  report('"Send" to "Sent. Replies will appear here."', clicked, posted);
}

// Everything started from here is stopped at the end, whatever failed.
const servers = [];
let daemon;
let browser;
try {
  servers.push(
    await startStandIn('chat', join(home, 'chat'), {
      'POST /v1/chat/completions': answers,
      'GET /kivo-feedback/api/messages': [{ json: { messages: feedbackMessages } }],
    }),
  );
  const sonioxDir = join(home, 'soniox');
  servers.push(await startStandIn('soniox', sonioxDir, {}));
  const chatBase = `http://127.0.0.1:${servers[0].port}`;
  Object.assign(env, {
    KIVO_SONIOX_STREAM_BASE: `ws://127.0.0.1:${servers[1].port}`,
    KIVO_SONIOX_API_BASE: chatBase,
    KIVO_CEREBRAS_API_BASE: chatBase,
    KIVO_FEEDBACK_API_BASE: chatBase,
  });
  let base;
  ({ daemon, base } = await startDaemon(kivo, { dirs, env }, { desktop: true }));
  const { token } = await (await fetch(`${base}/api/token`)).json();
  const api = routes(base, token);
  const reviewMessages = await prepare(api, sonioxDir);

  browser = await chromium.launch({ executablePath: process.env.KIVO_CHROMIUM ?? '/usr/bin/chromium' });
  console.log(`main-thread time over ${IDLE_MS / 1000} s, each window beside "/hyper-guide" fetching its route(s) at its cadence:`);
  const draftShown = (n) => document.querySelector('#draft')?.value.length === n;
  const threadShown = (n) => document.querySelectorAll('.thread > li').length === n;
  const feedbackShown = (n) => document.body.textContent.includes(`Message ${n}:`);
  await idle(browser, base, `composer, ${DRAFT_CHARS}-character draft`, '/composer', [draftShown, DRAFT_CHARS], ['/api/composer'], 500, false);
  await idle(browser, base, `correction review, ${reviewMessages} messages`, '/correction', [threadShown, reviewMessages], ['/api/review'], 500, false);
  await idle(
    browser,
    base,
    `feedback, ${FEEDBACK_MESSAGES} messages`,
    '/feedback',
    [feedbackShown, FEEDBACK_MESSAGES],
    ['/api/feedback/state', '/api/feedback/messages'],
    3000,
    true,
  );
  await sends(browser, base, api, token).catch((e) => console.log(`feedback send: ${e.message}`));
} finally {
  await browser?.close();
  for (const server of servers) server.child.kill('SIGTERM');
  if (daemon) await stopDaemon(daemon, home);
  else rmSync(home, { recursive: true, force: true });
}
