// The voice-actions page's rules that need no browser: when the note-capture
// tool has something to save and what its save sends, which extensions the
// page lists, and the shortcut line.
import { chordText } from '../controls/chord';

// The note-capture tool as the daemon reads it: "file" is absent for a
// definition that manages its own destination.
export interface CaptureNoteTool {
  installed: boolean;
  description?: string;
  file?: string;
  revision?: string;
  definition?: string;
}

export interface Extension {
  name: string;
  description: string;
}

export interface CatalogReply {
  directory: string;
  catalog: { extensions?: Extension[] };
}

export const CAPTURE_NOTE = 'capture_note';

// The request that saves the tool's two fields, or null when the tool is
// missing or neither field differs from it. The notes file goes only to a
// definition that has one; an empty revision sends no "If-Match" (the daemon
// then refuses the stale save itself).
export function toolSave(
  tool: CaptureNoteTool | null,
  instructions: string,
  file: string,
): { body: { description: string; file?: string }; headers: Record<string, string> } | null {
  if (!tool || !tool.installed) return null;
  const hasFile = typeof tool.file === 'string';
  if (instructions === (tool.description ?? '') && (!hasFile || file === tool.file)) return null;
  const body: { description: string; file?: string } = { description: instructions };
  if (hasFile) body.file = file;
  const headers: Record<string, string> = {};
  if (tool.revision) headers['If-Match'] = tool.revision;
  return { body, headers };
}

export type ToolField = 'instructions' | 'file';

// The user's texts that differ from the tool as stored: what "Reload" keeps
// in view when it puts the stored text into the fields. The notes file
// counts only for a definition that has one.
export function textsOverStored(tool: CaptureNoteTool, fields: Record<ToolField, string>): Partial<Record<ToolField, string>> {
  const mine: Partial<Record<ToolField, string>> = {};
  if (fields.instructions !== (tool.description ?? '')) mine.instructions = fields.instructions;
  if (typeof tool.file === 'string' && fields.file !== tool.file) mine.file = fields.file;
  return mine;
}

// What "Reload" replaced of the user's: the tool's texts and the page's
// settings, each as the user had it.
export interface Kept {
  tool: Partial<Record<ToolField, string>>;
  settings: Record<string, string | number | boolean>;
}

const KEPT_LABELS: Record<string, string> = {
  instructions: 'Your instructions',
  file: 'Your notes file',
  execution_prompt: 'Your planning instructions',
  execution_model: 'Your Cerebras model',
  execution_timeout_secs: 'Your planning timeout (seconds)',
  execution_reasoning: 'Your reasoning',
  execution_enabled: 'Your voice actions switch',
  execution_notes_enabled: 'Your Capture note switch',
  execution_desktop_enabled: 'Your Open apps & websites switch',
  execution_shell_enabled: 'Your Run shell commands switch',
};

// The label of a kept value; a settings key this page does not show (an
// edit another page left unsaved) goes by its name.
export const keptLabel = (key: string): string => KEPT_LABELS[key] ?? `Your ${key}`;

// A kept value as text: switches read "On" or "Off".
export const keptText = (value: string | number | boolean): string =>
  typeof value === 'boolean' ? (value ? 'On' : 'Off') : String(value);

// The catalog's extensions the custom-tools list shows: the included tool
// has its own editor above the list.
export function customTools(catalog: CatalogReply | null): Extension[] {
  const extensions = catalog?.catalog?.extensions;
  return Array.isArray(extensions) ? extensions.filter((e) => e.name !== CAPTURE_NOTE) : [];
}

export const SHORTCUT_LOADING = 'Loading shortcut…';
export const SHORTCUT_NONE = 'No shortcut assigned';
export const SHORTCUT_FAILED = 'Configure shortcut in Settings';

// The voice-action chord as the page shows it.
export function shortcutLine(reply: { execution?: unknown } | null, failed: boolean): string {
  return shortcutChord(reply, failed) ?? (failed ? SHORTCUT_FAILED : !reply ? SHORTCUT_LOADING : SHORTCUT_NONE);
}

// The chord to draw as a key cap, or null when the line is a sentence.
export function shortcutChord(reply: { execution?: unknown } | null, failed: boolean): string | null {
  if (failed || !reply) return null;
  return typeof reply.execution === 'string' && reply.execution.trim() !== '' ? chordText(reply.execution) : null;
}

// The example definition of the guide, five lines as a user would write it.
export const EXAMPLE_DEFINITION = `{
  "name": "lock_screen",
  "description": "Lock the desktop screen",
  "argv": ["omarchy", "system", "lock"]
}`;
