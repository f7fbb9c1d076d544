/*
 * Reads, writes and resolves the storage pointer in the default root, which names an optional
 * custom data root. resolve_storage_location first clears temporary files left by atomic writes of
 * the pointer and the migration record that died, then starts from the default root. It switches
 * the effective root only when the pointer reads cleanly, names a custom root, that root
 * validates, and it is not the same root as the default. Each failure along the way falls back to
 * the default root and is logged.
 */
#include "storage/pointer.hpp"

#include "lib/atomic_file.hpp"
#include "lib/json_input.hpp"
#include "lib/native_log.hpp"
#include "records/json.hpp"
#include "storage/storage.hpp"

#include <cerrno>

namespace mz::storage {
namespace fs = std::filesystem;

std::expected<std::optional<StoragePointer>, std::string> read_storage_pointer(const fs::path& default_root, const StorageIo& io)
{
    auto bytes = io.fs->read_file(default_root / kPointerFileName);
    if (!bytes) {
        // A missing pointer file is no error: it reads as no pointer, while any other read error
        // is reported as "unreadable".
        if (bytes.error().code == ENOENT)
            return std::optional<StoragePointer> {};
        return std::unexpected("unreadable: " + bytes.error().text());
    }
    auto parsed = parse_outside_json(*bytes);
    if (!parsed || !parsed->is_object())
        return std::unexpected(std::string("malformed"));
    const auto& json = *parsed;

    auto schema = json.find("schema");
    // The schema must be present, integral and exactly 1; a non-integral number or any other value
    // makes the whole pointer malformed.
    if (schema == json.end() || !(schema->is_number_unsigned() || schema->is_number_integer()) || schema->get<std::int64_t>() != 1)
        return std::unexpected(std::string("malformed"));

    StoragePointer pointer;
    if (auto custom = json.find("custom_root"); custom != json.end() && !custom->is_null()) {
        if (!custom->is_string())
            return std::unexpected(std::string("malformed"));
        // A custom root of only whitespace counts as none, so the pointer keeps no custom root and
        // the default root is used.
        auto trimmed = trim_unicode_whitespace(custom->get_ref<const std::string&>());
        if (!trimmed.empty())
            pointer.custom_root = std::string(trimmed);
    }
    // updated_at is optional: a missing or non-string value is skipped instead of making the
    // pointer malformed.
    if (auto updated = json.find("updated_at"); updated != json.end() && updated->is_string())
        pointer.updated_at = updated->get<std::string>();
    return pointer;
}

std::string storage_pointer_json(const StoragePointer& pointer)
{
    std::string out;
    records::JsonWriter writer(out, records::JsonLayout::Pretty);
    writer.begin_object();
    writer.key("schema");
    writer.uint64(pointer.schema);
    writer.key("custom_root");
    writer.optional_string(pointer.custom_root);
    writer.member_string("updated_at", pointer.updated_at);
    writer.end_object();
    return out;
}

std::expected<void, std::string> write_storage_pointer(const fs::path& default_root,
    const std::optional<std::string>& custom_root, const StorageIo& io)
{
    // The schema is written as 1, the only value read_storage_pointer accepts, and the timestamp
    // comes from the clock in `io`.
    StoragePointer pointer { 1, custom_root, utc_timestamp_now(*io.clock) };
    auto written = write_file_atomically(default_root / kPointerFileName, storage_pointer_json(pointer), *io.file_ops);
    if (!written)
        return std::unexpected("storage_location.write_failed: " + written.error().text());
    return {};
}

SharedStorageLocationState resolve_storage_location(const fs::path& default_root, StorageIo io)
{
    // Writes of the pointer or the migration record that died left their temporary files here.
    for (std::string_view name : { kPointerFileName, kMigrationFileName })
        remove_orphaned_temps(default_root, concat(".", name, ".tmp-"), *io.file_ops);

    auto state = std::make_shared<StorageLocationState>();
    state->default_root = default_root;
    state->io = io;
    state->effective_root = display_root_path(default_root);

    auto pointer = read_storage_pointer(default_root, io);
    if (!pointer) {
        append_native_log(concat("storage-location: ignoring pointer (", pointer.error(), "); using default data root ",
            path_text(default_root)));
        return state;
    }
    // No pointer file, or a pointer without a custom root, keeps the default root.
    if (!*pointer || !(*pointer)->custom_root)
        return state;

    const std::string& custom = *(*pointer)->custom_root;
    if (auto valid = validate_storage_root(custom, io); !valid) {
        append_native_log(concat("storage-location: ignoring custom root ", custom, " (", valid.error(),
            "); using default data root ", path_text(default_root)));
        return state;
    }
    // A custom root that is the same root as the default keeps the default's display path.
    if (!same_storage_root(custom, default_root))
        state->effective_root = display_root_path(custom);
    return state;
}

} // namespace mz::storage
