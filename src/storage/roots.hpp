#pragma once
// Path rules shared by the location commands and the migration: validation of a candidate root, the
// display form, equality and nesting of roots, and the walk that lists and sizes a tree.
#include "platform/clock/clock.hpp"
#include "platform/fs/file_ops.hpp"
#include "platform/storage/storage.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace mz::storage {

// The file-system seams every storage operation goes through; tests swap in fakes.
struct StorageIo {
    platform::StorageFs* fs = &platform::system_storage_fs();
    platform::FileOps* file_ops = &platform::system_file_ops();
    const platform::Clock* clock = &platform::system_clock();
};

// A path's text in UTF-8; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// Checks a candidate root: absolute, a folder (created with its parents when missing), writable (a probe
// file is written and removed). Returns the "storage_location.*" code of the first failed check.
std::expected<void, std::string> validate_storage_root(const std::filesystem::path& root, const StorageIo& io = {});
// A candidate root as the checks before anything is made see it.
struct RootFolder {
    // The folder as it is, or as it will be once made: links of the part that exists resolved, no dot
    // components, no trailing slash.
    std::filesystem::path resolved;
    bool exists = false;
};
// The checks of validate_storage_root that make and write nothing (absolute, a folder or nothing there
// yet, a name the system can make), so a refused candidate leaves the disk as it was.
std::expected<RootFolder, std::string> check_storage_root_folder(const std::filesystem::path& root, const StorageIo& io = {});
// Makes the missing folders of `folder` (a resolved path) one at a time, outermost first, appending each
// one made to `made`: those, and only those, are what a later refusal removes again.
std::expected<void, std::string> make_storage_root_folder(const std::filesystem::path& folder,
    std::vector<std::filesystem::path>& made, const StorageIo& io = {});
// The probe of validate_storage_root (probes left by checks that were killed go first).
std::expected<void, std::string> probe_storage_root_writable(const std::filesystem::path& root, const StorageIo& io = {});
// Whether `name` is that of a probe file, the program's own.
bool is_write_probe_name(std::string_view name);

// The form in which a root is held as effective root and as a move's target. Linux paths carry no
// long-path prefix, so this is the path itself.
std::filesystem::path display_root_path(const std::filesystem::path& path);

// The canonical path (links resolved) when the path exists, else the path unchanged, without trailing
// slashes. Compared byte for byte: Linux names are case-sensitive.
std::string root_compare_key(const std::filesystem::path& path);
bool same_storage_root(const std::filesystem::path& a, const std::filesystem::path& b);

// The compare key split at every '/', empty pieces kept ("/a/b" gives "", "a", "b").
std::vector<std::string> root_components(const std::filesystem::path& path);
// True when `inner` lies strictly inside `outer`; equal roots are not nested.
bool root_is_nested_under(const std::filesystem::path& outer, const std::filesystem::path& inner);

// "YYYY-MM-DDTHH:MM:SSZ" of the clock's whole seconds (the epoch when the clock reads before 1970).
std::string utc_timestamp_now(const platform::Clock& clock = platform::system_clock());
std::string format_utc_timestamp(std::int64_t unix_seconds);

struct TreeFile {
    std::filesystem::path path; // full path
    std::uint64_t size = 0;
};

struct TreeEntry {
    std::filesystem::path path; // full path
    // Regular, Directory or Symlink; Other for FIFOs, sockets, devices and folders on another device
    // (mount points), which are listed but not entered.
    platform::FileKind kind = platform::FileKind::Other;
    std::uint64_t size = 0; // regular files only
};

// Everything below `root` (not `root` itself), depth first from an explicit stack, each folder before
// what it holds. Links are listed as links, never followed. A listing error ends the walk with that error.
platform::SysResult<std::vector<TreeEntry>> list_tree(const std::filesystem::path& root,
    platform::StorageFs& fs = platform::system_storage_fs());

// The regular files of list_tree.
platform::SysResult<std::vector<TreeFile>> list_tree_files(const std::filesystem::path& root,
    platform::StorageFs& fs = platform::system_storage_fs());

// Sum of the listed sizes (saturating), 0 when the walk fails.
std::uint64_t tree_size_bytes(const std::filesystem::path& root, platform::StorageFs& fs = platform::system_storage_fs());

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Texts and integers joined into one text (log lines and error texts).
template <typename... Parts> std::string concat(const Parts&... parts)
{
    std::string out;
    auto append = [&out](const auto& part) {
        if constexpr (std::is_integral_v<std::decay_t<decltype(part)>>)
            out += std::to_string(part);
        else
            out += std::string_view(part);
    };
    (append(parts), ...);
    return out;
}

} // namespace mz::storage
