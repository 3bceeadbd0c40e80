// The voice-actions page's pure rules as tables, without a browser.
import { expect, test } from '@playwright/test';
import { customTools, shortcutChord, shortcutLine, textsOverStored, toolSave, type CaptureNoteTool } from '../src/execution/logic';

const tool = (over: Partial<CaptureNoteTool> = {}): CaptureNoteTool => ({
  installed: true,
  description: 'Capture notes.',
  file: '/home/u/kivo.md',
  revision: '"abc"',
  definition: '/home/u/.config/kivo/tools.d/capture-note.json',
  ...over,
});

test('the tool save: nothing when unchanged or missing, the file only to a tool that has one', () => {
  const cases: [string, CaptureNoteTool | null, string, string, ReturnType<typeof toolSave>][] = [
    ['not loaded', null, 'x', 'y', null],
    ['not installed', { installed: false }, 'x', 'y', null],
    ['unchanged', tool(), 'Capture notes.', '/home/u/kivo.md', null],
    ['only the file', tool(), 'Capture notes.', '/tmp/n.md', { body: { description: 'Capture notes.', file: '/tmp/n.md' }, headers: { 'If-Match': '"abc"' } }],
    ['only the instructions', tool(), 'New.', '/home/u/kivo.md', { body: { description: 'New.', file: '/home/u/kivo.md' }, headers: { 'If-Match': '"abc"' } }],
    ['a tool without a file', tool({ file: undefined }), 'New.', '', { body: { description: 'New.' }, headers: { 'If-Match': '"abc"' } }],
    ['without a file, the field is not compared', tool({ file: undefined }), 'Capture notes.', 'typed', null],
    ['an empty revision', tool({ revision: '' }), 'New.', '/home/u/kivo.md', { body: { description: 'New.', file: '/home/u/kivo.md' }, headers: {} }],
    ['no description yet', tool({ description: undefined }), '', '/home/u/kivo.md', null],
  ];
  for (const [name, t, instructions, file, expected] of cases) expect(toolSave(t, instructions, file), name).toEqual(expected);
});

test('what "Reload" keeps in view: the user\'s texts that differ from the stored tool', () => {
  const cases: [string, CaptureNoteTool, string, string, ReturnType<typeof textsOverStored>][] = [
    ['both as stored', tool(), 'Capture notes.', '/home/u/kivo.md', {}],
    ['the instructions typed over', tool(), 'Mine.', '/home/u/kivo.md', { instructions: 'Mine.' }],
    ['both typed over', tool(), 'Mine.', '/tmp/mine.md', { instructions: 'Mine.', file: '/tmp/mine.md' }],
    ['emptied instructions are text too', tool(), '', '/home/u/kivo.md', { instructions: '' }],
    ['a tool without a file: the field is not the user\'s text', tool({ file: undefined }), 'Capture notes.', 'typed', {}],
    ['no stored description', tool({ description: undefined }), 'Mine.', '/home/u/kivo.md', { instructions: 'Mine.' }],
  ];
  for (const [name, t, instructions, file, expected] of cases) expect(textsOverStored(t, { instructions, file }), name).toEqual(expected);
});

test('the custom-tool list and the shortcut line', () => {
  const catalog = (extensions: unknown) => ({ directory: '/d', catalog: { extensions } }) as never;
  expect(customTools(null)).toEqual([]);
  expect(customTools(catalog(undefined))).toEqual([]);
  expect(
    customTools(catalog([{ name: 'capture_note', description: 'a' }, { name: 'lock_screen', description: 'b' }, { name: 'capture_notes', description: 'c' }])),
  ).toEqual([
    { name: 'lock_screen', description: 'b' },
    { name: 'capture_notes', description: 'c' },
  ]);

  const lines: [{ execution?: unknown } | null, boolean, string][] = [
    [null, false, 'Loading shortcut…'],
    [null, true, 'Configure shortcut in Settings'],
    [{ execution: 'SUPER + R' }, false, 'SUPER + R'],
    [{ execution: '' }, false, 'No shortcut assigned'],
    [{}, false, 'No shortcut assigned'],
    [{ execution: 'MOD3 + R' }, false, 'Caps Lock + R'],
  ];
  for (const [reply, failed, line] of lines) expect(shortcutLine(reply, failed), JSON.stringify(reply)).toBe(line);
  // Only a chord is drawn as a key cap; the other lines are sentences.
  const chords: [{ execution?: unknown } | null, boolean, string | null][] = [
    [{ execution: 'MOD3 + R' }, false, 'Caps Lock + R'],
    [{ execution: 'SUPER + R' }, false, 'SUPER + R'],
    [{ execution: 'SUPER + R' }, true, null],
    [null, false, null],
    [{ execution: ' ' }, false, null],
  ];
  for (const [reply, failed, chord] of chords) expect(shortcutChord(reply, failed), JSON.stringify([reply, failed])).toBe(chord);
});
