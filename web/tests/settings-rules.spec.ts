// The settings store's pure rules as tables, without a browser: how the save
// made as the window goes is sent, and what a reload that drops the unsaved
// edits takes from the user.
import { expect, test } from '@playwright/test';
import { draftFromDocument, editsOverStored, type SettingsDocument } from '../src/store/draft';
import { byteLength, KEEPALIVE_LIMIT_BYTES, leaveSend } from '../src/store/leave-send';
import { PROMPT_KEYS } from '../src/store/prompts';

// A document whose prompts are the defaults but for `prompts`, and whose
// other prompts are each `size` bytes long.
function documents(size: number, prompts: Record<string, string> = {}): { doc: SettingsDocument; defaults: SettingsDocument } {
  const defaults: SettingsDocument = { onboarding_completed: true, correction_enabled: true, retention_limit: 500 };
  PROMPT_KEYS.forEach((key, i) => {
    defaults[key] = `${i}`.padEnd(size, 'p');
  });
  return { doc: { ...defaults, ...prompts }, defaults };
}

test('the save made as the window goes: what fits a keepalive request, else a plain one', () => {
  const big = (bytes: number, unit = 'x') => unit.repeat(bytes / byteLength(unit));
  const cases: { name: string; size: number; prompts: Record<string, string>; defaults: boolean; keepalive: boolean; left: string[] }[] = [
    { name: 'a small document goes whole', size: 100, prompts: { correction_prompt: 'Mine.' }, defaults: true, keepalive: true, left: [] },
    { name: 'whole while it fits, defaults or not', size: 100, prompts: { correction_prompt: big(45_000) }, defaults: false, keepalive: true, left: [] },
    {
      name: 'a 45,000-byte correction prompt beside default prompts: they are left out',
      size: 1_500,
      prompts: { correction_prompt: big(45_000) },
      defaults: true,
      keepalive: true,
      left: PROMPT_KEYS.filter((k) => k !== 'correction_prompt'),
    },
    {
      name: 'multi-byte text counts by its bytes',
      size: 1_000,
      prompts: { correction_prompt: big(45_000, 'ü'), composer_edit_prompt: big(12_000, '字') },
      defaults: true,
      keepalive: true,
      left: PROMPT_KEYS.filter((k) => k !== 'correction_prompt' && k !== 'composer_edit_prompt'),
    },
    { name: 'too large and no defaults known: whole, plainly', size: 1_500, prompts: { correction_prompt: big(45_000) }, defaults: false, keepalive: false, left: [] },
    {
      name: 'too large even without the defaults: whole, plainly',
      size: 1_500,
      prompts: { correction_prompt: big(45_000), execution_prompt: big(30_000) },
      defaults: true,
      keepalive: false,
      left: [],
    },
  ];
  for (const c of cases) {
    const { doc, defaults } = documents(c.size, c.prompts);
    const send = leaveSend(doc, c.defaults ? defaults : null);
    expect(send.keepalive, c.name).toBe(c.keepalive);
    const body = JSON.parse(send.body);
    expect(Object.keys(doc).filter((k) => !(k in body)).sort(), c.name).toEqual([...c.left].sort());
    // What is sent says the same as the whole document once the daemon
    // fills the prompts left out with their defaults.
    expect({ ...defaults, ...body }, c.name).toEqual(doc);
    if (send.keepalive) expect(byteLength(send.body), c.name).toBeLessThanOrEqual(KEEPALIVE_LIMIT_BYTES);
  }

  // The limit is inclusive, counted in bytes of the body.
  const doc = { correction_prompt: '' };
  const exact = KEEPALIVE_LIMIT_BYTES - byteLength(JSON.stringify(doc));
  expect(leaveSend({ correction_prompt: 'x'.repeat(exact) }, null).keepalive).toBe(true);
  expect(leaveSend({ correction_prompt: 'x'.repeat(exact + 1) }, null).keepalive).toBe(false);
  // Only prompts are left out: a non-prompt key equal to its default stays.
  const { doc: plain, defaults } = documents(4_000, { correction_prompt: 'x'.repeat(60_000) });
  expect(Object.keys(JSON.parse(leaveSend(plain, defaults).body))).toEqual(
    expect.arrayContaining(['onboarding_completed', 'correction_enabled', 'retention_limit', 'correction_prompt']),
  );
});

test('a reload that drops the unsaved edits keeps in view the values it replaced', () => {
  const before = draftFromDocument({ execution_prompt: 'Plan.', execution_model: 'm1', execution_enabled: true, execution_timeout_secs: 30 });
  const cases: [string, Record<string, unknown>, Record<string, unknown>, Record<string, unknown>][] = [
    ['nothing edited', {}, { execution_prompt: 'Theirs.' }, {}],
    ['an edit the other writer changed too', { execution_prompt: 'Mine.' }, { execution_prompt: 'Theirs.' }, { execution_prompt: 'Mine.' }],
    ['an edit of a field nobody else changed', { execution_model: 'm2' }, { execution_prompt: 'Theirs.' }, { execution_model: 'm2' }],
    ['an edit the other writer made the same', { execution_model: 'm2' }, { execution_model: 'm2' }, {}],
    ['a switch and a number', { execution_enabled: false, execution_timeout_secs: '45' }, {}, { execution_enabled: false, execution_timeout_secs: '45' }],
    ['a field changed back to what is stored', { execution_prompt: 'Plan.' }, {}, {}],
  ];
  const stored = { execution_prompt: 'Plan.', execution_model: 'm1', execution_enabled: true, execution_timeout_secs: 30 };
  for (const [name, edits, theirs, mine] of cases) {
    const current = { ...before, ...edits } as ReturnType<typeof draftFromDocument>;
    const next = draftFromDocument({ ...stored, ...theirs });
    expect(editsOverStored(next, current, before), name).toEqual(mine);
  }
});
