/*
 * Turns a StorageMigrationState into JSON through a JsonWriter, parses it back strictly through a
 * table of fields, and turns a StorageLocationError into a JsonValue. write_json emits keys in the
 * same order as the kFields table. That order matters because the array form is read by position
 * in table order. The lists leftEntries and returnEntries are written only when non-empty, and the
 * reader may find them absent, so an empty list survives a write and read either way.
 */
#include "records/storage_records.hpp"

#include "records/strict_record.hpp"

namespace mz::records {

void write_json(JsonWriter& writer, const StorageMigrationState& state)
{
    writer.begin_object();
    writer.member_string("sourceRoot", state.source_root);
    writer.member_string("targetRoot", state.target_root);
    writer.member_string("phase", state.phase);
    writer.member_strings("movedEntries", state.moved_entries);
    writer.member_strings("pendingEntries", state.pending_entries);
    writer.member_strings("supersededFiles", state.superseded_files);
    // Left out when empty. The reader marks this field and returnEntries as may_be_absent, so a
    // missing key reads back as an empty vector and the record compares equal after a round trip.
    // supersededFiles, by contrast, is always written, even as [].
    if (!state.left_entries.empty())
        writer.member_strings("leftEntries", state.left_entries);
    if (!state.return_entries.empty())
        writer.member_strings("returnEntries", state.return_entries);
    writer.member_uint64("totalBytes", state.total_bytes);
    writer.member_uint64("copiedBytes", state.copied_bytes);
    writer.member_optional_string("error", state.error);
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

// error is taken by value so that code can be moved into the string value. Each byte count becomes
// a member only when the optional holds a value.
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

namespace {
// Appends to items rather than replacing them. The object reader refuses a repeated known key, so
// each list is filled at most once per document.
ReadResult<void> read_text_list(StrictJsonReader& r, std::vector<std::string>& items)
{
    return read_strict_array(r, items, [](StrictJsonReader& r) { return r.read_string(); });
}
} // namespace

std::expected<StorageMigrationState, std::string> parse_storage_migration_state(std::string_view bytes)
{
    using R = StrictJsonReader;
    using S = StorageMigrationState;
    // Twelve entries in write order. A trailing true marks the four fields that may be absent:
    // supersededFiles, leftEntries, returnEntries and error. Every other key is required in the
    // object form.
    static constexpr std::array<StrictField<S>, 12> kFields { {
        { "sourceRoot", [](R& r, S& s) { return store(r.read_string(), s.source_root); } },
        { "targetRoot", [](R& r, S& s) { return store(r.read_string(), s.target_root); } },
        { "phase", [](R& r, S& s) { return store(r.read_string(), s.phase); } },
        { "movedEntries", [](R& r, S& s) { return read_text_list(r, s.moved_entries); } },
        { "pendingEntries", [](R& r, S& s) { return read_text_list(r, s.pending_entries); } },
        { "supersededFiles", [](R& r, S& s) { return read_text_list(r, s.superseded_files); }, true },
        { "leftEntries", [](R& r, S& s) { return read_text_list(r, s.left_entries); }, true },
        { "returnEntries", [](R& r, S& s) { return read_text_list(r, s.return_entries); }, true },
        { "totalBytes", [](R& r, S& s) { return store(r.read_uint64(), s.total_bytes); } },
        { "copiedBytes", [](R& r, S& s) { return store(r.read_uint64(), s.copied_bytes); } },
        { "error",
            [](R& r, S& s) -> ReadResult<void> {
                // An explicit null clears error. A missing key leaves it as the empty optional of
                // the value-initialised record.
                if (r.consume_null()) {
                    s.error.reset();
                    return {};
                }
                return store(r.read_string(), s.error);
            },
            true },
        { "updatedAt", [](R& r, S& s) { return store(r.read_string(), s.updated_at); } },
    } };
    return read_strict_document(bytes, "StorageMigrationState", kFields);
}

} // namespace mz::records
