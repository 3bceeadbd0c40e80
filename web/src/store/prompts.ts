// The prompts the settings page edits, in the order of their tabs.

export interface PromptInfo {
  label: string;
  key: string;
  description: string;
}

export const MAIN_PROMPTS: PromptInfo[] = [
  { label: 'Correction', key: 'correction_prompt', description: 'Change how dictated text is corrected, punctuated, and polished.' },
  { label: 'Voice actions', key: 'execution_prompt', description: 'Change how spoken requests become actions and tool calls.' },
  { label: 'Clipboard reply', key: 'clipboard_reply_prompt', description: 'Change the language, tone, and style of replies drafted to copied messages.' },
  { label: 'Dictionary review', key: 'review_system_prompt', description: 'Change how the dictionary conversation interprets explanations and proposes terms.' },
  { label: 'Composer', key: 'composer_edit_prompt', description: 'Change how spoken instructions revise an existing message draft.' },
  { label: 'Edit suggestions', key: 'edit_classification_prompt', description: 'Change which edits to pasted dictation are suggested as dictionary corrections.' },
  { label: 'Screen vocabulary', key: 'screen_vocabulary_prompt', description: 'Change which words and names on screen help speech recognition.' },
];

export const SUPPORTING_PROMPTS: PromptInfo[] = [
  { label: 'ASR confidence', key: 'correction_confidence_prompt', description: 'Correction: how to interpret recognition confidence. {confidence_percent} inserts the configured threshold.' },
  { label: 'Screen context', key: 'correction_screen_prompt', description: 'Correction: how to use supplied screen terms as spelling references.' },
  { label: 'Dictionary context', key: 'correction_dictionary_prompt', description: 'Correction: how to use approved dictionary terms without changing meaning.' },
  { label: 'Review output', key: 'review_contract_prompt', description: 'Dictionary review: response format, spelling rules, and what can be proposed.' },
  { label: 'Unchanged review', key: 'review_unchanged_prompt', description: 'Dictionary review: recheck a reply that leaves the proposed terms unchanged.' },
  { label: 'Review retry', key: 'review_repair_prompt', description: 'Dictionary review: recheck a reply that repeats an answered question.' },
  { label: 'Tool selection', key: 'execution_tools_prompt', description: 'Voice actions: handle requests that the available tools cannot fulfill.' },
  { label: 'App catalog', key: 'execution_catalog_prompt', description: 'Voice actions: how to interpret available application IDs.' },
  { label: 'Review context', key: 'review_context_prompt', description: 'Dictionary review: introduce transcripts and existing entries as reference data.' },
  { label: 'Composer context', key: 'composer_context_prompt', description: 'Composer: introduce the draft and new spoken instruction as data.' },
  { label: 'Correction input', key: 'correction_input_prompt', description: 'Correction: the short instruction preceding the raw transcript.' },
];

export const PROMPT_KEYS = [...MAIN_PROMPTS, ...SUPPORTING_PROMPTS].map((p) => p.key);
