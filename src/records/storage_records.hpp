#pragma once
// Storage migration state and the storage-location change error, with their JSON forms.
#include "records/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mz::records {

// State of a data-root move (storage-migration.json and the "migration" status entry).
// Field order is the key order of every form.
struct StorageMigrationState {
    std::string source_root;
    std::string target_root;
    std::string phase; // "planned", "running", "done", "failed" or "partial"
    std::vector<std::string> moved_entries;
    std::vector<std::string> pending_entries;
    std::vector<std::string> superseded_files;
    std::uint64_t total_bytes = 0;
    std::uint64_t copied_bytes = 0;
    std::optional<std::string> error; // null when absent
    std::string updated_at; // YYYY-MM-DDTHH:MM:SSZ
    // What cannot be moved (special files, other file systems mounted there), by path relative to the
    // root, left in the old root; written ("leftEntries") only when there are any.
    std::vector<std::string> left_entries;
    // Set on a move back after a move that could not finish: the only top-level names this move carries
    // (what the failed move had placed in its target). Written ("returnEntries") only when set.
    std::vector<std::string> return_entries;

    friend bool operator==(const StorageMigrationState&, const StorageMigrationState&) = default;
};

// Compact or pretty by the writer's layout. to_pretty_json(state) is the state file's content
// (arrays one element per line, [] when empty, no trailing line feed).
void write_json(JsonWriter& writer, const StorageMigrationState& state);

// Writes the member "migration": null, or the state object in the writer's layout (compact for the
// command answer). For the StorageLocationStatus writer.
void write_storage_status_migration_entry(JsonWriter& writer, const std::optional<StorageMigrationState>& state);

// Reads a storage-migration.json text strictly: exactly one object (whitespace around it only), every
// known key at most once, no null for required values, byte counts as unsigned 64-bit integers,
// "supersededFiles" missing -> empty, "error" missing -> null, unknown keys skipped; the array form is
// accepted too. Error texts are for logs only.
std::expected<StorageMigrationState, std::string> parse_storage_migration_state(std::string_view bytes);

// Error of a storage-location change. Only "storage_location.insufficient_space" carries the byte counts.
struct StorageLocationError {
    std::optional<std::uint64_t> required_bytes;
    std::optional<std::uint64_t> available_bytes;
    std::string code;

    friend bool operator==(const StorageLocationError&, const StorageLocationError&) = default;
};

// {"availableBytes":..,"code":"..","requiredBytes":..}; absent byte counts leave their key out.
JsonValue to_json_value(StorageLocationError error);

} // namespace mz::records
