#pragma once
// Storage file operations that pass through to the real ones, but can fail one operation on chosen
// paths with a chosen errno, run a hook before it (to simulate a crash at that point), and report a
// chosen free space.
#include "platform/storage/storage.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mz::fakes {

enum class StorageOp {
    ReadFile,
    Stat,
    ListDir,
    CreateDirs,
    CopyFile, // matched on the source path
    SetMtime,
    Replace, // matched on the target path
    SyncFilesystem,
    RemoveFile,
    RemoveDir,
    AvailableBytes,
    CopySymlink, // matched on the source path
};
// One past the last operation above: the size of the per-operation counts.
inline constexpr std::size_t kStorageOpCount = std::size_t(StorageOp::CopySymlink) + 1;

class FaultyStorageFs final : public platform::StorageFs {
public:
    // `real` does the work: pass platform::system_storage_fs().
    explicit FaultyStorageFs(platform::StorageFs& real)
        : m_real(real)
    {
    }

    // Fails `op` on every path whose text ends with `path_suffix` with `error`, `times` times (-1: always).
    void fail(StorageOp op, std::string path_suffix, int error, int times = -1);
    // Runs `hook` before `op` on a matching path (once it has run it stays armed).
    void before(StorageOp op, std::string path_suffix, std::function<void()> hook);
    // Free space reported for every path; nullopt passes the real value through.
    void set_available_bytes(std::optional<std::uint64_t> bytes);
    void clear();
    // How many times `op` was called.
    int count(StorageOp op) const;

    platform::SysResult<std::string> read_file(const std::filesystem::path& path) override;
    platform::SysResult<platform::FileInfo> stat(const std::filesystem::path& path, platform::FollowLinks follow) override;
    platform::SysResult<std::vector<platform::DirEntry>> list_dir(const std::filesystem::path& dir) override;
    platform::SysResult<> create_dirs(const std::filesystem::path& dir) override;
    platform::SysResult<> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
        platform::Durability durability) override;
    platform::SysResult<> set_mtime(const std::filesystem::path& path, std::int64_t mtime_ns) override;
    platform::SysResult<> replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
    platform::SysResult<> sync_filesystem(const std::filesystem::path& path) override;
    platform::SysResult<> remove_file(const std::filesystem::path& path) override;
    platform::SysResult<> copy_symlink(const std::filesystem::path& from, const std::filesystem::path& to) override;
    platform::SysResult<> remove_dir(const std::filesystem::path& dir) override;
    platform::SysResult<std::uint64_t> available_bytes(const std::filesystem::path& path) override;

private:
    struct Rule {
        StorageOp op;
        std::string suffix;
        int error = 0;
        int times = -1;
        std::function<void()> hook;
    };
    // Runs hooks and returns the injected errno for this call, or 0.
    int enter(StorageOp op, const std::filesystem::path& path);

    mutable std::mutex m_mutex;
    std::vector<Rule> m_rules;
    std::vector<int> m_counts = std::vector<int>(kStorageOpCount, 0);
    std::optional<std::uint64_t> m_available;
    platform::StorageFs& m_real;
};

} // namespace mz::fakes
