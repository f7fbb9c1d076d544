#include "platform/fs/file_ops.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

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
        return fd;
    }

    SysResult<> write_all(int fd, std::span<const std::byte> bytes) override
    {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(last_sys_error("write"));
            }
            bytes = bytes.subspan(std::size_t(n));
        }
        return {};
    }

    SysResult<> fsync(int fd) override
    {
        if (::fsync(fd) != 0)
            return std::unexpected(last_sys_error("fsync"));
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
        if (::rename(from.c_str(), to.c_str()) != 0)
            return std::unexpected(last_sys_error("rename"));
        return {};
    }

    SysResult<> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override
    {
        if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
            return std::unexpected(last_sys_error("renameat2"));
        return {};
    }

    SysResult<> unlink(const std::filesystem::path& path) override
    {
        if (::unlink(path.c_str()) != 0)
            return std::unexpected(last_sys_error("unlink"));
        return {};
    }

    SysResult<> fsync_dir(const std::filesystem::path& dir) override
    {
        auto fd = open(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY, 0);
        if (!fd)
            return std::unexpected(fd.error());
        auto synced = fsync(*fd);
        ::close(*fd);
        return synced;
    }
};

} // namespace

FileOps& system_file_ops()
{
    static LinuxFileOps ops;
    return ops;
}

} // namespace mz::platform
