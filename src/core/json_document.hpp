#pragma once
// Checking that a text is one JSON document without building it: for text
// that is passed on as it is (a relayed reply), whose check must not cost
// memory in proportion to the document.

#include <string_view>

namespace kivo {

// Whether parse_json(text, DuplicateKeys::KeepLast) would accept `text`: the
// same reader, the same nesting cap, repeated member names allowed. Holds one
// member name or string at a time, never the document.
bool is_json_document(std::string_view text);

}  // namespace kivo
