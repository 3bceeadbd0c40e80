// One-time take-over of the file-based history that earlier versions kept in
// the data directory. Runs inside the transaction that creates the database;
// the legacy files are only read.

#include <cctype>
#include <fstream>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "store/database.hpp"
#include "core/private_file.hpp"
#include "store/performance.hpp"
#include "store/session_record.hpp"
#include "store/store.hpp"

namespace kivo::store::database {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "kivo::store::database";

std::optional<std::string> read_file(const fs::path& path) {
    try {
        return read_private_file(path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<Json> read_json_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    return try_parse_json(*bytes, DuplicateKeys::KeepLast);
}

bool is_hex_revision(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The settings of a record saved before snapshots were stored whole: the
// revision file it names when that file reads, else the defaults with the
// record's inline values over them.
Json legacy_settings(const Json& record, const fs::path& data_dir) {
    auto revision = record.find("settings_revision");
    if (revision != record.end() && is_hex_revision(*revision)) {
        auto file = data_dir / "settings-revisions" / (revision->get<std::string>() + ".json");
        if (auto document = read_json_file(file)) {
            try {
                (void)config::Settings::from_json(*document);
                return *document;
            } catch (const std::exception&) {
            }
        }
    }
    Json settings = config::Settings::defaults().to_json();
    if (auto inline_values = record.find("settings_inline");
        inline_values != record.end() && inline_values->is_object()) {
        for (const auto& [key, value] : inline_values->items()) settings[key] = value;
    }
    return settings;
}

void merge_diagnostics(Json& record, const std::string& id, const fs::path& data_dir) {
    auto path = data_dir / "diagnostics" / (id + ".json");
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return;
    auto diagnostics = read_json_file(path);
    const Json* named = nullptr;
    if (diagnostics && diagnostics->is_object()) {
        if (auto it = diagnostics->find("id"); it != diagnostics->end()) named = &*it;
    }
    if (!named || !named->is_string() || named->get<std::string>() != id) {
        log::warn(kTarget, "legacy_history_diagnostics_not_imported");
        return;
    }
    for (const char* key :
         {"execution_plan", "execution_result", "collected_context", "stt_metadata", "llm_request", "llm_response"}) {
        if (auto it = diagnostics->find(key); it != diagnostics->end()) record[key] = *it;
    }
}

// The record of one session file ready for `put`, or none when it cannot be
// taken over.
std::optional<Json> legacy_record(const fs::path& file, const fs::path& data_dir) {
    auto bytes = read_file(file);
    if (!bytes) return std::nullopt;
    auto record = try_parse_json(*bytes, DuplicateKeys::KeepLast);
    if (!record || !record->is_object()) return std::nullopt;

    auto id_member = record->find("id");
    if (id_member == record->end() || !id_member->is_string()) return std::nullopt;
    std::string id = id_member->get<std::string>();
    std::string stem = file.stem().string();
    if (!is_valid_id(id) || !unicode::is_valid_utf8(stem) || stem != id) return std::nullopt;

    auto settings = record->find("settings");
    if (settings == record->end() || settings->is_null()) {
        (*record)["settings"] = legacy_settings(*record, data_dir);
        merge_diagnostics(*record, id, data_dir);
    }
    Json& snapshot = (*record)["settings"];
    if (snapshot.is_object() && !snapshot.contains("stt_backend")) snapshot["stt_backend"] = "openrouter";
    record->erase("settings_revision");
    record->erase("settings_inline");
    record->erase("context_status");

    try {
        (void)SessionRecord::from_json(*record);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return record;
}

void record_skip(sqlite::Connection& db, const fs::path& file) {
    std::string stem = file.stem().string();
    if (unicode::is_valid_utf8(stem) && is_valid_id(stem)) {
        db.prepare("INSERT OR IGNORE INTO legacy_import_skips(id) VALUES (?1)").bind_text(1, stem).run();
    }
    log::warn(kTarget, "legacy_history_record_not_imported");
}

std::uint64_t import_sessions(sqlite::Connection& db, const fs::path& data_dir) {
    auto records = data_dir / "records";
    std::error_code ec;
    if (!fs::is_directory(records, ec)) return 0;

    std::uint64_t skipped = 0;
    fs::directory_iterator it(records, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path file = it->path();
        if (file.extension() != ".json") continue;
        if (auto record = legacy_record(file, data_dir)) {
            put(db, std::move(*record), false);
        } else {
            // An unreadable or broken file must not keep the database from
            // being created; it is remembered as a skip instead.
            record_skip(db, file);
            ++skipped;
        }
    }
    if (ec) {
        // The directory could not be listed (or the listing broke off): what
        // was read is kept and the rest counts as one skipped entry. Failing
        // here would keep the database from ever being created, and with it
        // the daemon from starting.
        log::warn(kTarget, "legacy_history_record_not_imported");
        ++skipped;
    }
    return skipped;
}

void import_performance(sqlite::Connection& db, const fs::path& data_dir) {
    auto path = data_dir / "performance.jsonl";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        log::warn(kTarget, "invalid_performance_history_line");
        return;
    }
    std::string line;
    while (true) {
        try {
            if (!std::getline(in, line)) break;
        } catch (const std::ios_base::failure&) {
            break;  // reported below like any other read failure
        }
        bool ended_by_line_feed = !in.eof();
        if (ended_by_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
        if (unicode::is_blank(line)) continue;
        bool readable = unicode::is_valid_utf8(line);
        if (readable) {
            try {
                (void)PerformanceRecord::from_text(line);
            } catch (const std::exception&) {
                readable = false;
            }
        }
        if (!readable) {
            log::warn(kTarget, "invalid_performance_history_line");
            continue;
        }
        db.prepare("INSERT INTO performance(payload) VALUES (?1)").bind_text(1, line).run();
    }
    if (in.bad()) log::warn(kTarget, "invalid_performance_history_line");
}

}  // namespace

std::uint64_t import_files(sqlite::Connection& db, const fs::path& data_dir) {
    auto skipped = import_sessions(db, data_dir);
    import_performance(db, data_dir);
    return skipped;
}

}  // namespace kivo::store::database
