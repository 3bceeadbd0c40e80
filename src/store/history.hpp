#pragma once
// History pages for the web interface: filters, text search and opaque cursors
// over the label documents, newest first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/paths.hpp"
#include "core/json.hpp"
#include "protocol/session_mode.hpp"
#include "store/database.hpp"

namespace kivo::store::history {

struct HistoryQuery {
    std::optional<std::uint64_t> limit;
    std::optional<std::string> cursor;
    std::optional<std::string> q;
    std::optional<bool> bookmarked;
    std::optional<std::string> mode;
    std::optional<std::string> outcome;
    std::optional<std::string> provider;
    std::optional<std::string> from;
    std::optional<std::string> to;

    // Reads a URL query string (form encoding: percent escapes, '+' as a
    // blank). Only the nine keys, each at most once; throws
    // "Invalid history query" otherwise.
    static HistoryQuery from_query_string(std::string_view query);

    // Throws kivo::Error with the first failing check's sentence.
    void validate() const;
    // The decoded cursor (created_at, id); none when absent or empty. Throws
    // "Invalid history cursor".
    std::optional<std::pair<std::string, std::string>> after() const;
};

struct HistorySummary {
    std::string id;
    std::string created_at;
    std::string status;
    protocol::SessionMode mode = protocol::SessionMode::Dictation;
    std::string preview;
    std::optional<std::string> raw_text;
    std::optional<std::string> corrected_text;
    bool bookmarked = false;
    std::optional<std::string> bookmark_comment;
    std::uint64_t duration_ms = 0;
    std::optional<std::uint64_t> stop_to_ready_ms;
    std::string stt_backend;
    bool has_error = false;

    OrderedJson to_json() const;
};

struct HistoryPage {
    std::vector<HistorySummary> items;
    std::uint64_t total = 0;
    std::uint64_t start = 0;
    std::optional<std::string> next_cursor;
    std::optional<std::string> previous_cursor;
    std::uint64_t skipped_records = 0;
    // Rows of this page that do not read (another program wrote them): left
    // out of `items`, and listed as "unreadable_sessions" when there are any.
    std::vector<database::UnreadableRow> unreadable;

    OrderedJson to_json() const;
};

// The cursor of a session: base64url (unpadded) of ["<created_at>","<id>"].
std::string encode_cursor(std::string_view created_at, std::string_view id);

// Validates the query, then answers it inside one read transaction that is
// always rolled back.
HistoryPage page(const config::Paths& paths, HistoryQuery query);

}  // namespace kivo::store::history
