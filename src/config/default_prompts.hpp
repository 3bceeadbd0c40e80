#pragma once
// The default instruction texts (byte-exact), which the settings table gives
// as the prompts' defaults, and the default settings document written from
// that table.

#include <string_view>

namespace kivo::config::default_prompts {

extern const std::string_view correction_prompt;
extern const std::string_view screen_vocabulary_prompt;
extern const std::string_view execution_prompt;
extern const std::string_view composer_edit_prompt;
extern const std::string_view review_system_prompt;
extern const std::string_view review_repair_prompt;
extern const std::string_view correction_input_prompt;
extern const std::string_view correction_screen_prompt;
extern const std::string_view correction_confidence_prompt;
extern const std::string_view correction_dictionary_prompt;
extern const std::string_view execution_tools_prompt;
extern const std::string_view execution_catalog_prompt;
extern const std::string_view review_unchanged_prompt;
extern const std::string_view review_contract_prompt;
extern const std::string_view edit_classification_prompt;
extern const std::string_view clipboard_reply_prompt;
extern const std::string_view composer_context_prompt;
extern const std::string_view review_context_prompt;
// The screen-vocabulary default of earlier versions, replaced on reading.
extern const std::string_view earlier_screen_vocabulary_prompt;

}  // namespace kivo::config::default_prompts

namespace kivo::config {

// beta_defaults.json: every documented key with its default value, written
// from the settings table in the layout of the file first shipped (two-space
// indents, that file's order of keys).
std::string_view beta_defaults_json();

}  // namespace kivo::config
