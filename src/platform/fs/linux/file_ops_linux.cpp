/*
 * Implements FileOps with direct Linux system calls, retrying EINTR where a retry is valid and
 * turning each failure into a SysError named after the failing call. Around each step that changes
 * what is on disk it announces a WriteStep: after an open for writing, after each write, and
 * before and after sync, rename, remove and folder sync. The after-step is announced only when the
 * call succeeded. One instance lives in system_file_ops, and process_may_be_running probes another
 * process with signal 0.
 */
#include "platform/fs/file_ops.hpp"
#include "platform/fs/write_step.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace mz::platform {
namespace {

class LinuxFileOps final : public FileOps {
public:
    SysResult<int> open(const std::filesystem::path& path, int flags, mode_t mode) override
    {
        int fd;
        do {
            fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return std::unexpected(last_sys_error("open"));
        // Only opens that can write announce Opened; read-only opens, such as the one in
        // fsync_dir, announce nothing.
        if (flags & (O_WRONLY | O_RDWR))
            announce_write_step(WriteStep::Opened);
        return fd;
    }

    SysResult<> write_all(int fd, std::span<const std::byte> bytes) override
    {
        while (!bytes.empty()) {
            // A short write is not an error: the span is advanced by what was written, and the
            // loop sends the rest.
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(last_sys_error("write"));
            }
            bytes = bytes.subspan(std::size_t(n));
            announce_write_step(WriteStep::Wrote);
        }
        return {};
    }

    SysResult<> write_all_pieces(int fd, std::span<const std::span<const std::byte>> pieces) override
    {
        // Empty pieces are dropped, so if every piece is empty the loop below never runs and
        // nothing is written.
        std::vector<iovec> iov;
        iov.reserve(pieces.size());
        for (auto piece : pieces)
            if (!piece.empty())
                iov.push_back({ const_cast<std::byte*>(piece.data()), piece.size() });
        std::size_t at = 0;
        while (at < iov.size()) {
            // Each call takes at most IOV_MAX entries. The rest are sent on later turns, because
            // `at` moves past every entry that was written whole.
            ssize_t n = ::writev(fd, iov.data() + at, int(std::min<std::size_t>(iov.size() - at, IOV_MAX)));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(last_sys_error("writev"));
            }
            // A short write stops anywhere, even inside a piece.
            for (auto left = std::size_t(n); left > 0;) {
                // Example: with pieces of 10 and 20 bytes and n = 15, the first entry is used up
                // (left becomes 5), and the second moves 5 bytes forward to 15 remaining.
                if (left >= iov[at].iov_len) {
                    left -= iov[at++].iov_len;
                } else {
                    iov[at].iov_base = static_cast<std::byte*>(iov[at].iov_base) + left;
                    iov[at].iov_len -= left;
                    left = 0;
                }
            }
            announce_write_step(WriteStep::Wrote);
        }
        return {};
    }

    SysResult<> start_writeback(int fd, off_t offset, off_t length) override
    {
        // Unlike the other calls, this one is not retried on EINTR.
        if (::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE) != 0)
            return std::unexpected(last_sys_error("sync_file_range"));
        return {};
    }

    SysResult<> fsync(int fd) override
    {
        announce_write_step(WriteStep::BeforeSync);
        if (::fsync(fd) != 0)
            return std::unexpected(last_sys_error("fsync"));
        announce_write_step(WriteStep::Synced);
        return {};
    }

    SysResult<> close(int fd) override
    {
        // NB: on Linux the descriptor is gone even when close reports EINTR; never retry.
        if (::close(fd) != 0 && errno != EINTR)
            return std::unexpected(last_sys_error("close"));
        return {};
    }

    SysResult<> rename(const std::filesystem::path& from, const std::filesystem::path& to) override
    {
        announce_write_step(WriteStep::BeforeRename);
        if (::rename(from.c_str(), to.c_str()) != 0)
            return std::unexpected(last_sys_error("rename"));
        announce_write_step(WriteStep::Renamed);
        return {};
    }

    SysResult<> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override
    {
        announce_write_step(WriteStep::BeforeRename);
        if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
            return std::unexpected(last_sys_error("renameat2"));
        announce_write_step(WriteStep::Renamed);
        return {};
    }

    SysResult<> unlink(const std::filesystem::path& path) override
    {
        announce_write_step(WriteStep::BeforeRemove);
        if (::unlink(path.c_str()) != 0)
            return std::unexpected(last_sys_error("unlink"));
        announce_write_step(WriteStep::Removed);
        return {};
    }

    SysResult<> fsync_dir(const std::filesystem::path& dir) override
    {
        // Uses this class's own open, so EINTR is retried and O_CLOEXEC is added. An empty path
        // means the current folder.
        auto fd = open(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY, 0);
        if (!fd)
            return std::unexpected(fd.error());
        announce_write_step(WriteStep::BeforeDirSync);
        SysResult<> synced;
        if (::fsync(*fd) != 0)
            synced = std::unexpected(last_sys_error("fsync"));
        ::close(*fd);
        // The descriptor is closed on both outcomes and its close result is ignored; DirSynced is
        // announced only when the fsync succeeded.
        if (synced)
            announce_write_step(WriteStep::DirSynced);
        return synced;
    }
};

} // namespace

FileOps& system_file_ops()
{
    // A function-local static, so it is built once, on first use, and the same object is handed to
    // every caller.
    static LinuxFileOps ops;
    return ops;
}

bool process_may_be_running(pid_t pid)
{
    // Signal 0 checks for the process without sending anything. EPERM means it exists under
    // another user, so only ESRCH gives false. A pid of 0 or less gives false because kill would
    // address process groups.
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

} // namespace mz::platform
