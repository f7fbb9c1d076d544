#pragma once
// storage-location.json: the pointer in the default root that names a custom data root.
#include "storage/roots.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace mz::storage {

struct StoragePointer {
    std::uint32_t schema = 1;
    std::optional<std::string> custom_root; // trimmed; none for the default root
    std::string updated_at; // empty when missing or not a string
};

// No file gives no pointer. Errors: "unreadable: <system error>" or "malformed".
std::expected<std::optional<StoragePointer>, std::string> read_storage_pointer(const std::filesystem::path& default_root,
    const StorageIo& io = {});

// Writes schema 1, the custom root (null when none) and the current time, atomically. Errors:
// "storage_location.serialize_failed" or "storage_location.write_failed: <system error>".
std::expected<void, std::string> write_storage_pointer(const std::filesystem::path& default_root,
    const std::optional<std::string>& custom_root, const StorageIo& io = {});

// The pointer file's text.
std::string storage_pointer_json(const StoragePointer& pointer);

} // namespace mz::storage
