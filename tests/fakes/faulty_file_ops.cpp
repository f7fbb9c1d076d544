/*
 * Wraps each file operation of platform::system_file_ops() with a fault check. enter records the
 * step under the mutex, counts how many times that step has now been taken, and looks up an errno
 * keyed by (step, count). A nonzero errno turns the call into a SysError named after the step;
 * otherwise the call passes through to the real operation. fail_at arms faults, while calls and
 * count read the record, so a fault must be armed before the call it targets.
 */
#include "fakes/faulty_file_ops.hpp"

#include <algorithm>

namespace mz::fakes {

const char* to_string(FileStep step)
{
    switch (step) {
    case FileStep::Open: return "open";
    case FileStep::Write: return "write";
    case FileStep::Fsync: return "fsync";
    case FileStep::Close: return "close";
    case FileStep::Rename: return "rename";
    case FileStep::RenameNoReplace: return "renameat2";
    case FileStep::Unlink: return "unlink";
    case FileStep::FsyncDir: return "fsync";
    }
    return "?";
}

// A second fail_at for the same step and nth replaces the earlier errno. nth is 1-based to match
// the count enter computes.
void FaultyFileOps::fail_at(FileStep step, int nth, int error)
{
    std::lock_guard lock(m_mutex);
    m_faults[{ step, nth }] = error;
}

std::vector<FileStep> FaultyFileOps::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

int FaultyFileOps::count(FileStep step) const
{
    std::lock_guard lock(m_mutex);
    return int(std::count(m_calls.begin(), m_calls.end(), step));
}

// The count includes the call just pushed, so the first Open sees nth 1. With fail_at(Open, 2,
// EIO), the second open returns EIO while the first and third pass through. Failed calls stay in
// the record, so counts keep advancing past them.
int FaultyFileOps::enter(FileStep step)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back(step);
    int nth = int(std::count(m_calls.begin(), m_calls.end(), step));
    auto it = m_faults.find({ step, nth });
    return it == m_faults.end() ? 0 : it->second;
}

// The early return skips the real operation, so an injected failure leaves the filesystem
// untouched.
#define MZ_FAULT(step)                                                                                                           \
    if (int error = enter(step))                                                                                                 \
        return std::unexpected(platform::SysError { to_string(step), error });

platform::SysResult<int> FaultyFileOps::open(const std::filesystem::path& path, int flags, mode_t mode)
{
    MZ_FAULT(FileStep::Open)
    return platform::system_file_ops().open(path, flags, mode);
}

platform::SysResult<> FaultyFileOps::write_all(int fd, std::span<const std::byte> bytes)
{
    MZ_FAULT(FileStep::Write)
    return platform::system_file_ops().write_all(fd, bytes);
}

// A gathered write is one Write step, however many pieces it has.
platform::SysResult<> FaultyFileOps::write_all_pieces(int fd, std::span<const std::span<const std::byte>> pieces)
{
    MZ_FAULT(FileStep::Write)
    return platform::system_file_ops().write_all_pieces(fd, pieces);
}

platform::SysResult<> FaultyFileOps::fsync(int fd)
{
    MZ_FAULT(FileStep::Fsync)
    return platform::system_file_ops().fsync(fd);
}

// Close does not use MZ_FAULT: an injected failure still closes the real descriptor, so the test
// leaks nothing and the caller must not close it again.
platform::SysResult<> FaultyFileOps::close(int fd)
{
    if (int error = enter(FileStep::Close)) {
        // Still release the descriptor, as the kernel does.
        (void)platform::system_file_ops().close(fd);
        return std::unexpected(platform::SysError { "close", error });
    }
    return platform::system_file_ops().close(fd);
}

platform::SysResult<> FaultyFileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to)
{
    MZ_FAULT(FileStep::Rename)
    return platform::system_file_ops().rename(from, to);
}

platform::SysResult<> FaultyFileOps::rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    MZ_FAULT(FileStep::RenameNoReplace)
    return platform::system_file_ops().rename_noreplace(from, to);
}

platform::SysResult<> FaultyFileOps::unlink(const std::filesystem::path& path)
{
    MZ_FAULT(FileStep::Unlink)
    return platform::system_file_ops().unlink(path);
}

platform::SysResult<> FaultyFileOps::fsync_dir(const std::filesystem::path& dir)
{
    MZ_FAULT(FileStep::FsyncDir)
    return platform::system_file_ops().fsync_dir(dir);
}

#undef MZ_FAULT

} // namespace mz::fakes
