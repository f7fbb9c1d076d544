#include "records/storage_records.hpp"

namespace mz::records {

namespace {
void write_text_list(JsonWriter& writer, const std::vector<std::string>& items)
{
    writer.begin_array();
    for (auto& item : items)
        writer.string(item);
    writer.end_array();
}
} // namespace

void write_json(JsonWriter& writer, const StorageMigrationState& state)
{
    writer.begin_object();
    writer.member_string("sourceRoot", state.source_root);
    writer.member_string("targetRoot", state.target_root);
    writer.member_string("phase", state.phase);
    writer.key("movedEntries");
    write_text_list(writer, state.moved_entries);
    writer.key("pendingEntries");
    write_text_list(writer, state.pending_entries);
    writer.key("supersededFiles");
    write_text_list(writer, state.superseded_files);
    writer.member_uint64("totalBytes", state.total_bytes);
    writer.member_uint64("copiedBytes", state.copied_bytes);
    writer.key("error");
    writer.optional_string(state.error);
    writer.member_string("updatedAt", state.updated_at);
    writer.end_object();
}

void write_storage_status_migration_entry(JsonWriter& writer, const std::optional<StorageMigrationState>& state)
{
    writer.key("migration");
    if (!state) {
        writer.null();
        return;
    }
    // Follows the writer's layout: compact in the command answer.
    write_json(writer, *state);
}

JsonValue to_json_value(StorageLocationError error)
{
    JsonValue value = JsonValue::object();
    value.set("code", JsonValue::string(std::move(error.code)));
    if (error.required_bytes)
        value.set("requiredBytes", JsonValue::uint64(*error.required_bytes));
    if (error.available_bytes)
        value.set("availableBytes", JsonValue::uint64(*error.available_bytes));
    return value;
}

} // namespace mz::records

namespace mz::records {
std::expected<StorageMigrationState, std::string> parse_storage_migration_state(std::string_view)
{
    return std::unexpected(std::string("not built yet"));
}
} // namespace mz::records
