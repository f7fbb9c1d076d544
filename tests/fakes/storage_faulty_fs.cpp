/*
 * Each override calls enter with its operation and the path its rules are matched on, and reaches
 * the wrapped real filesystem only when enter returns 0. Under the mutex, enter counts the call,
 * collects matching hooks and picks an errno from the matching fail rules; hooks run after the
 * lock is released. Rules and the free-space override last until clear().
 */
#include "fakes/storage_faulty_fs.hpp"

namespace mz::fakes {

using platform::SysError;

// times -1 never runs out, a positive count drops by one per injected failure, and 0 never fires.
void FaultyStorageFs::fail(StorageOp op, std::string path_suffix, int error, int times)
{
    std::lock_guard lock(m_mutex);
    m_rules.push_back(Rule { op, std::move(path_suffix), error, times, {} });
}

// enter checks the hook before the error, so hook rules never fail a call and never run out.
void FaultyStorageFs::before(StorageOp op, std::string path_suffix, std::function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_rules.push_back(Rule { op, std::move(path_suffix), 0, -1, std::move(hook) });
}

void FaultyStorageFs::set_available_bytes(std::optional<std::uint64_t> bytes)
{
    std::lock_guard lock(m_mutex);
    m_available = bytes;
}

// Leaves the per-operation counts untouched.
void FaultyStorageFs::clear()
{
    std::lock_guard lock(m_mutex);
    m_rules.clear();
    m_available.reset();
}

int FaultyStorageFs::count(StorageOp op) const
{
    std::lock_guard lock(m_mutex);
    return m_counts[std::size_t(op)];
}

// Rules are checked in the order added. Once an errno is chosen, later fail rules neither fire nor
// spend their times, but every matching hook still runs. Example: fail(Stat, ".json", EIO, 1) then
// fail(Stat, ".json", ENOENT) gives EIO on the first stat of a.json and ENOENT on each later one.
int FaultyStorageFs::enter(StorageOp op, const std::filesystem::path& path)
{
    std::vector<std::function<void()>> hooks;
    int error = 0;
    {
        std::lock_guard lock(m_mutex);
        ++m_counts[std::size_t(op)];
        for (auto& rule : m_rules) {
            // The suffix is matched on raw path text, not components: "b.json" also matches
            // "/x/ab.json", and an empty suffix matches every path.
            if (rule.op != op || !path.native().ends_with(rule.suffix))
                continue;
            if (rule.hook)
                hooks.push_back(rule.hook);
            else if (!error && rule.times != 0) {
                error = rule.error;
                if (rule.times > 0)
                    --rule.times;
            }
        }
    }
    // Hooks run outside the lock so they can call back into this object, such as arming new rules,
    // without deadlocking. They run even when this call then fails.
    for (auto& hook : hooks)
        hook();
    return error;
}

// The third argument becomes the SysError's call name, the one the real operation would report.
#define MZ_STORAGE_FAULT(op, path, call)                                                                                         \
    if (int error = enter(op, path))                                                                                             \
        return std::unexpected(SysError { call, error });

platform::SysResult<std::string> FaultyStorageFs::read_file(const std::filesystem::path& path)
{
    MZ_STORAGE_FAULT(StorageOp::ReadFile, path, "open")
    return m_real.read_file(path);
}

platform::SysResult<platform::FileInfo> FaultyStorageFs::stat(const std::filesystem::path& path, platform::FollowLinks follow)
{
    MZ_STORAGE_FAULT(StorageOp::Stat, path, "stat")
    return m_real.stat(path, follow);
}

platform::SysResult<std::vector<platform::DirEntry>> FaultyStorageFs::list_dir(const std::filesystem::path& dir)
{
    MZ_STORAGE_FAULT(StorageOp::ListDir, dir, "opendir")
    return m_real.list_dir(dir);
}

platform::SysResult<> FaultyStorageFs::create_dirs(const std::filesystem::path& dir)
{
    MZ_STORAGE_FAULT(StorageOp::CreateDirs, dir, "mkdir")
    return m_real.create_dirs(dir);
}

platform::SysResult<> FaultyStorageFs::copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
    platform::Durability durability)
{
    MZ_STORAGE_FAULT(StorageOp::CopyFile, from, "open")
    return m_real.copy_file(from, to, durability);
}

platform::SysResult<> FaultyStorageFs::set_mtime(const std::filesystem::path& path, std::int64_t mtime_ns)
{
    MZ_STORAGE_FAULT(StorageOp::SetMtime, path, "utimensat")
    return m_real.set_mtime(path, mtime_ns);
}

platform::SysResult<> FaultyStorageFs::replace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    MZ_STORAGE_FAULT(StorageOp::Replace, to, "rename")
    return m_real.replace(from, to);
}

platform::SysResult<> FaultyStorageFs::sync_filesystem(const std::filesystem::path& path)
{
    MZ_STORAGE_FAULT(StorageOp::SyncFilesystem, path, "syncfs")
    return m_real.sync_filesystem(path);
}

platform::SysResult<> FaultyStorageFs::remove_file(const std::filesystem::path& path)
{
    MZ_STORAGE_FAULT(StorageOp::RemoveFile, path, "unlink")
    return m_real.remove_file(path);
}

platform::SysResult<> FaultyStorageFs::copy_symlink(const std::filesystem::path& from, const std::filesystem::path& to)
{
    MZ_STORAGE_FAULT(StorageOp::CopySymlink, from, "symlink")
    return m_real.copy_symlink(from, to);
}

platform::SysResult<> FaultyStorageFs::remove_dir(const std::filesystem::path& dir)
{
    MZ_STORAGE_FAULT(StorageOp::RemoveDir, dir, "rmdir")
    return m_real.remove_dir(dir);
}

platform::SysResult<std::uint64_t> FaultyStorageFs::available_bytes(const std::filesystem::path& path)
{
    // An injected statvfs error takes precedence over set_available_bytes; the override replaces
    // the value only when the call gets through.
    MZ_STORAGE_FAULT(StorageOp::AvailableBytes, path, "statvfs")
    {
        std::lock_guard lock(m_mutex);
        if (m_available)
            return *m_available;
    }
    return m_real.available_bytes(path);
}

} // namespace mz::fakes
