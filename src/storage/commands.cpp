// The two storage commands: the status answer and the change of location for the next launch.
#include "lib/native_log.hpp"
#include "records/json.hpp"
#include "storage/migration_record.hpp"
#include "storage/pointer.hpp"
#include "storage/storage.hpp"

namespace mz::storage {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSpaceMargin = 64ull * 1024 * 1024;

StorageLocationError refusal(std::string code)
{
    return StorageLocationError { std::nullopt, std::nullopt, std::move(code) };
}

// A recorded move that must finish before another one may be chosen.
bool blocks_new_location(const StorageMigrationState& record, const fs::path& effective_root)
{
    if (record.phase == "done")
        return false;
    bool from_here = same_storage_root(record.source_root, effective_root);
    if (record.phase == "planned" && from_here)
        return false;
    // A move that stopped before it touched anything.
    if (record.phase == "failed" && from_here && record.moved_entries.empty() && record.pending_entries.empty()
        && record.error
        && (record.error->starts_with("target_unavailable") || record.error->starts_with("insufficient_space")))
        return false;
    return true;
}

} // namespace

StorageLocationStatus desktop_storage_location_status(StorageLocationState& state)
{
    StorageLocationStatus status;
    status.effective_root = path_text(state.effective_root);
    status.default_root = path_text(state.default_root);

    fs::path selected = state.default_root;
    if (auto pointer = read_storage_pointer(state.default_root, state.io);
        pointer && *pointer && (*pointer)->custom_root) {
        status.custom_root = (*pointer)->custom_root;
        selected = *status.custom_root;
    }
    status.restart_required = !same_storage_root(selected, state.effective_root);

    auto in_memory = state.migration.with_locked([](std::optional<StorageMigrationState>& m) { return m; });
    if (in_memory && *in_memory)
        status.migration = std::move(*in_memory);
    else
        status.migration = read_migration_state(state.default_root, state.io);
    return status;
}

std::expected<StorageLocationStatus, StorageLocationError> desktop_set_storage_location(
    StorageLocationState& state, const std::optional<std::string>& path)
{
    std::lock_guard serialize(state.change_mutex);
    const StorageIo& io = state.io;

    auto running = state.migration.with_locked(
        [](std::optional<StorageMigrationState>& m) { return m && m->phase == "running"; });
    if (running && *running)
        return std::unexpected(refusal("storage_location.migration_in_progress"));

    if (auto record = read_migration_state(state.default_root, io);
        record && blocks_new_location(*record, state.effective_root))
        return std::unexpected(refusal("storage_location.migration_unfinished"));

    if (auto pointer = read_storage_pointer(state.default_root, io); !pointer)
        append_native_log(concat("storage-location: overwriting pointer (", pointer.error(), ")"));

    // The target and the custom root the pointer will name (none for the default root).
    fs::path target = state.default_root;
    std::optional<std::string> custom_root;
    std::string_view trimmed = path ? trim_unicode_whitespace(*path) : std::string_view {};
    if (!trimmed.empty()) {
        fs::path candidate { std::string(trimmed) };
        if (auto valid = validate_storage_root(candidate, io); !valid)
            return std::unexpected(refusal(valid.error()));
        if (!same_storage_root(candidate, state.default_root)) {
            // NB: the effective root is checked as well as the default root: a move into a folder of its
            // own source (or out into a folder that holds it) would walk into itself.
            for (const fs::path& root : { state.default_root, state.effective_root }) {
                if (root_is_nested_under(root, candidate) || root_is_nested_under(candidate, root))
                    return std::unexpected(refusal("storage_location.nested"));
            }
            custom_root = std::string(trimmed);
            std::error_code ec;
            auto canonical = fs::canonical(candidate, ec);
            target = display_root_path(ec ? candidate : canonical);
        }
    }

    const bool stays = same_storage_root(target, state.effective_root);
    if (!stays) {
        std::uint64_t required = tree_size_bytes(state.effective_root, *io.fs);
        if (auto available = io.fs->available_bytes(target);
            available && *available < saturating_add(required, kSpaceMargin))
            return std::unexpected(
                StorageLocationError { required, *available, "storage_location.insufficient_space" });
    }

    StorageMigrationState record;
    record.source_root = path_text(state.effective_root);
    record.target_root = path_text(target);
    record.phase = stays ? "done" : "planned";
    record.updated_at = utc_timestamp_now(*io.clock);
    if (!write_migration_state(state.default_root, record, io))
        return std::unexpected(refusal("storage_location.write_failed"));
    if (!write_storage_pointer(state.default_root, custom_root, io))
        return std::unexpected(refusal("storage_location.write_failed"));

    (void)state.migration.with_locked([&](std::optional<StorageMigrationState>& m) { m = record; });
    append_native_log(concat("storage-location: location set to ", path_text(target), " (effective after restart)"));
    return desktop_storage_location_status(state);
}

std::string storage_location_status_json(const StorageLocationStatus& status)
{
    std::string out;
    records::JsonWriter writer(out, records::JsonLayout::Compact);
    writer.begin_object();
    writer.member_string("effectiveRoot", status.effective_root);
    writer.member_string("defaultRoot", status.default_root);
    writer.key("customRoot");
    writer.optional_string(status.custom_root);
    writer.member_bool("restartRequired", status.restart_required);
    records::write_storage_status_migration_entry(writer, status.migration);
    writer.end_object();
    return out;
}

std::string storage_location_error_json(StorageLocationError error)
{
    return records::to_json_value(std::move(error)).dump();
}

} // namespace mz::storage
