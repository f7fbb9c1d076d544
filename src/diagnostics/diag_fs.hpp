#pragma once
// Read-only file access for the diagnostics: whole-file reads, folder listings with the times the
// listing reports, and metadata with links followed. Nothing here creates or changes a file.
#include "records/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mz::diagnostics {

// The whole file, or nothing when it cannot be read. Only regular files are read (links followed): a
// folder, a FIFO or a device gives nothing, so a collection can never block on a special file.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The last `limit` bytes of the file and the file's length when it was read (same rules as above). A
// file that grows during the read still yields its last `limit` bytes as read.
struct FileEnd {
    std::string bytes;
    std::uint64_t length = 0;
};
std::optional<FileEnd> read_file_end(const std::filesystem::path& path, std::size_t limit);

// The file parsed as JSON of any kind, or nothing when it cannot be read or parsed.
std::optional<records::JsonValue> read_json_file(const std::filesystem::path& path);

struct FolderEntry {
    std::string name; // lossy UTF-8
    std::filesystem::path path;
    std::int64_t modified_ns = 0; // the entry's own last-write time (not following a link), Unix ns
};

// The readable entries of a folder in listing order, or nothing when it cannot be listed.
std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

struct FileFacts {
    bool is_folder = false;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
};

// Metadata with links followed, or nothing.
std::optional<FileFacts> file_facts(const std::filesystem::path& path);

bool is_folder(const std::filesystem::path& path);

} // namespace mz::diagnostics
