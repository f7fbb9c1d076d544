#pragma once
// Whole-file replacement: a reader finds the old complete file or the new complete file, never a part.
#include "platform/fs/file_ops.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace mz {

// ".<name>.tmp-<pid>-<unix ms>-<counter>" beside the target; the counter is process-wide.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Writes the bytes to a unique sibling temporary file, fsyncs it, renames it over the target and fsyncs
// the folder. On any failure the temporary file is removed and the target is untouched. `mode` is the new
// file's permission (before the umask); 0600 keeps a file holding a secret owner-only. Temporary files of
// the same target left by a process that died mid-write are removed first.
platform::SysResult<> write_file_atomically(const std::filesystem::path& target, std::span<const std::byte> bytes,
    platform::FileOps& ops = platform::system_file_ops(), mode_t mode = 0644);
platform::SysResult<> write_file_atomically(const std::filesystem::path& target, std::string_view text,
    platform::FileOps& ops = platform::system_file_ops(), mode_t mode = 0644);

// Removes the files in `dir` named `prefix` + <process id> + "-" + anything whose process has ended:
// what a writer killed mid-write left behind. Files of a process that may still run (this one's
// included) stay.
void remove_orphaned_temps(const std::filesystem::path& dir, std::string_view prefix,
    platform::FileOps& ops = platform::system_file_ops());

// Moves `from` over `to` in one step (replacing it) and fsyncs the target's folder.
platform::SysResult<> replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
    platform::FileOps& ops = platform::system_file_ops());

} // namespace mz
