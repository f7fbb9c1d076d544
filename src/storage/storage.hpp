#pragma once
// The data root: where it is (the default root and the location pointer that may move it), the two
// storage commands, and the resumable migration that moves the user's data at the next launch.
//
// Setup calls, in order: default_data_root(), resolve_storage_location(), init_native_log on the
// effective root's "logs", then resume_storage_migration(). The dispatcher calls the two command
// bodies and writes their answers with storage_location_status_json / storage_location_error_json.
#include "lib/guarded.hpp"
#include "records/storage_records.hpp"
#include "storage/roots.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mz::storage {

using records::StorageLocationError;
using records::StorageMigrationState;

inline constexpr std::string_view kAppIdentifier = "com.mirelozandit.desktop";
inline constexpr std::string_view kFallbackFolderName = "mirelo-zandit-data-root-fallback";
inline constexpr std::string_view kPointerFileName = "storage-location.json";
inline constexpr std::string_view kMigrationFileName = "storage-migration.json";

struct DefaultDataRoot {
    std::filesystem::path root;
    // Set when the user data folder could not be used and `root` is the fallback in the temporary
    // folder; setup logs it.
    std::optional<std::string> fallback_reason;
};

// The user data folder ($XDG_DATA_HOME, else ~/.local/share) joined with the application identifier,
// created with mode 0700 when missing. When that fails, "mirelo-zandit-data-root-fallback" in the
// temporary folder, which must be a private folder of this user (mode 0700, not a link); when even that
// is refused, a fresh private folder beside it ("mirelo-zandit-data-root-fallback-XXXXXX").
DefaultDataRoot default_data_root();

// The storage managed state; one per run, shared by the command calls and the migration worker.
struct StorageLocationState {
    std::filesystem::path default_root; // the pointer and the migration record live here
    std::filesystem::path effective_root; // the data root of this run; never changes
    // This run's migration record: set by the migration start-up, replaced by the change command and
    // by the worker's final record.
    Guarded<std::optional<StorageMigrationState>> migration;
    StorageIo io;
    // Serializes change commands so two of them never interleave their record and pointer writes.
    // Taken before `migration`, never while it is held.
    std::mutex change_mutex;
};
using SharedStorageLocationState = std::shared_ptr<StorageLocationState>;

// Decides the effective root from the pointer in the default root; never fails (problems are logged
// and fall back to the default root). Call once, on the main thread.
SharedStorageLocationState resolve_storage_location(const std::filesystem::path& default_root, StorageIo io = {});

// Takes up an unfinished move recorded in the default root: settles it, or starts the migration worker
// (detached, never joined) and returns at once. Runs only a move whose target is this run's effective
// root. A failure to start the worker thread ends the process.
void resume_storage_migration(const SharedStorageLocationState& state);

struct StorageLocationStatus {
    std::string effective_root;
    std::string default_root;
    std::optional<std::string> custom_root;
    bool restart_required = false;
    std::optional<StorageMigrationState> migration;

    friend bool operator==(const StorageLocationStatus&, const StorageLocationStatus&) = default;
};

// desktop_storage_location_status: never fails, changes nothing.
StorageLocationStatus desktop_storage_location_status(StorageLocationState& state);

// desktop_set_storage_location: `path` null/absent/blank means the default root; any other path is taken
// as it is, and one that begins or ends with white space (which the pointer cannot keep) is refused with
// "storage_location.edge_whitespace", as is a link to such a folder. Records the move for
// the next launch (record "planned", or "done" when the target is the effective root) and the pointer;
// moves nothing. Thread-safe.
std::expected<StorageLocationStatus, StorageLocationError> desktop_set_storage_location(StorageLocationState& state,
    const std::optional<std::string>& path);

// Compact JSON: {"effectiveRoot":…,"defaultRoot":…,"customRoot":…,"restartRequired":…,"migration":…}.
std::string storage_location_status_json(const StorageLocationStatus& status);
// The rejection object, keys sorted: {"availableBytes":…,"code":…,"requiredBytes":…}.
std::string storage_location_error_json(StorageLocationError error);

} // namespace mz::storage
