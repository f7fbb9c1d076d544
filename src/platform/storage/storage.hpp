#pragma once
// File-system facts and operations the data root and its migration need: known folders, free space,
// and the few file operations the migration performs. The migration takes a StorageFs& so tests can
// fail one operation on one path (an "in use" error, a crash between copy and delete).
#include "platform/fs/file_ops.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace mz::platform {

enum class FileKind { Regular, Directory, Symlink, Other };

struct FileInfo {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0; // since the Unix epoch
    std::uint64_t device = 0; // st_dev: a different value below a root marks a mount point
    std::uint32_t mode = 0; // permission bits
};

struct DirEntry {
    std::string name;
    FileInfo info; // lstat of the entry: links are reported as links, never followed
};

enum class FollowLinks { No, Yes };
enum class Durability { Unsynced, Synced };

class StorageFs {
public:
    virtual ~StorageFs() = default;

    // The whole content of a file.
    virtual SysResult<std::string> read_file(const std::filesystem::path& path) = 0;
    // stat(2) or lstat(2).
    virtual SysResult<FileInfo> stat(const std::filesystem::path& path, FollowLinks follow) = 0;
    // The entries of one folder ("." and ".." left out), each with its lstat; an entry that vanished
    // between listing and lstat is left out.
    virtual SysResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir) = 0;
    // Creates the folder and its missing parents; an existing folder is success.
    virtual SysResult<> create_dirs(const std::filesystem::path& dir) = 0;
    // Copies the regular file `from` (links not followed) into `to` (created or truncated, never through
    // a link) and keeps the permission bits; with Durability::Synced, `to` is fsynced before returning.
    virtual SysResult<> copy_file(const std::filesystem::path& from, const std::filesystem::path& to, Durability durability) = 0;
    // Sets the modification time (links not followed).
    virtual SysResult<> set_mtime(const std::filesystem::path& path, std::int64_t mtime_ns) = 0;
    // rename(2) over an existing target. Not synced: callers make the result durable with
    // sync_filesystem before they rely on it.
    virtual SysResult<> replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // syncfs(2) of the file system holding `path`: everything written there so far is durable.
    virtual SysResult<> sync_filesystem(const std::filesystem::path& path) = 0;
    virtual SysResult<> remove_file(const std::filesystem::path& path) = 0;
    // Creates `to` as a symbolic link holding the same target text as the link `from` (a relative link
    // stays relative); fails when `to` exists.
    virtual SysResult<> copy_symlink(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // rmdir(2): only an empty folder goes.
    virtual SysResult<> remove_dir(const std::filesystem::path& dir) = 0;
    // Bytes free to the calling user on the volume holding `path` (statvfs: f_bavail * f_frsize).
    virtual SysResult<std::uint64_t> available_bytes(const std::filesystem::path& path) = 0;
};

// The real implementation; thread-safe.
StorageFs& system_storage_fs();

// "In use" on Linux: the object is busy (EBUSY) or a running program's text (ETXTBSY).
bool is_in_use_error(const SysError& error);

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; an error text when neither
// can be found.
std::expected<std::filesystem::path, std::string> user_data_dir();

// The system's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_dir();

// Creates `dir` (mode 0700) and its missing parents; an existing folder is left as it is.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// Creates `dir` with mode 0700 when missing; an existing one must be a real folder (not a link) owned
// by the calling user with no access for others. Used for folders in shared places such as /tmp.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// mkdtemp(3): a new folder (mode 0700) named `prefix` followed by six random characters.
std::expected<std::filesystem::path, std::string> make_unique_private_dir(const std::string& prefix);

} // namespace mz::platform
