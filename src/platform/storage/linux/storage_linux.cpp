#include "platform/storage/storage.hpp"

#include "platform/fs/write_step.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace mz::platform {
namespace {

template <typename T = void> SysResult<T> fail(const char* call)
{
    return std::unexpected(last_sys_error(call));
}

FileInfo info_from(const struct stat& st)
{
    FileInfo info;
    if (S_ISREG(st.st_mode))
        info.kind = FileKind::Regular;
    else if (S_ISDIR(st.st_mode))
        info.kind = FileKind::Directory;
    else if (S_ISLNK(st.st_mode))
        info.kind = FileKind::Symlink;
    info.size = st.st_size < 0 ? 0 : std::uint64_t(st.st_size);
    info.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    info.device = std::uint64_t(st.st_dev);
    info.mode = st.st_mode & 07777;
    return info;
}

int open_retrying(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Closes on scope exit; close errors after a successful fsync carry no information about the data.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

SysResult<> copy_bytes(int in, int out)
{
    bool use_copy_range = true;
    char buffer[1 << 16];
    for (;;) {
        if (use_copy_range) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0) {
                announce_write_step(WriteStep::Wrote);
                continue;
            }
            if (n == 0)
                return {};
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                return fail("copy_file_range");
            use_copy_range = false; // nothing was copied by the failed call; go on with plain reads
        }
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("read");
        }
        if (n == 0)
            return {};
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, std::size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return fail("write");
            }
            done += w;
            announce_write_step(WriteStep::Wrote);
        }
    }
}

class LinuxStorageFs final : public StorageFs {
public:
    SysResult<std::string> read_file(const std::filesystem::path& path) override
    {
        Fd fd { open_retrying(path.c_str(), O_RDONLY) };
        if (fd.fd < 0)
            return fail<std::string>("open");
        std::string content;
        char buffer[1 << 14];
        for (;;) {
            ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail<std::string>("read");
            }
            if (n == 0)
                return content;
            content.append(buffer, std::size_t(n));
        }
    }

    SysResult<FileInfo> stat(const std::filesystem::path& path, FollowLinks follow) override
    {
        struct stat st {};
        int rc = follow == FollowLinks::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
        if (rc != 0)
            return fail<FileInfo>(follow == FollowLinks::Yes ? "stat" : "lstat");
        return info_from(st);
    }

    SysResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir) override
    {
        int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return fail<std::vector<DirEntry>>("opendir");
        DIR* d = ::fdopendir(fd);
        if (!d) {
            auto error = last_sys_error("opendir");
            ::close(fd);
            return std::unexpected(error);
        }
        std::vector<DirEntry> entries;
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(d);
            if (!e) {
                if (errno != 0) {
                    auto error = last_sys_error("readdir");
                    ::closedir(d);
                    return std::unexpected(error);
                }
                break;
            }
            std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                auto error = last_sys_error("lstat");
                ::closedir(d);
                return std::unexpected(error);
            }
            entries.push_back(DirEntry { std::string(name), info_from(st) });
        }
        ::closedir(d);
        return entries;
    }

    SysResult<> create_dirs(const std::filesystem::path& dir) override
    {
        std::error_code ec;
        bool made = std::filesystem::create_directories(dir, ec);
        if (ec)
            return std::unexpected(SysError { "mkdir", ec.value() });
        if (made)
            announce_write_step(WriteStep::Changed);
        return {};
    }

    SysResult<> copy_file(const std::filesystem::path& from, const std::filesystem::path& to, Durability durability) override
    {
        // NB: O_NONBLOCK keeps a FIFO that raced in from blocking the open; the fstat below refuses it.
        Fd in { open_retrying(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK) };
        if (in.fd < 0)
            return fail("open");
        struct stat st {};
        if (::fstat(in.fd, &st) != 0)
            return fail("fstat");
        if (!S_ISREG(st.st_mode))
            return std::unexpected(SysError { "open", EINVAL });
        int flags = ::fcntl(in.fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK);
        Fd out { open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600) };
        if (out.fd < 0)
            return fail("open");
        announce_write_step(WriteStep::Opened);
        if (auto copied = copy_bytes(in.fd, out.fd); !copied)
            return copied;
        if (::fchmod(out.fd, st.st_mode & 07777) != 0)
            return fail("fchmod");
        if (durability == Durability::Synced) {
            announce_write_step(WriteStep::BeforeSync);
            if (::fsync(out.fd) != 0)
                return fail("fsync");
            announce_write_step(WriteStep::Synced);
        }
        int fd = std::exchange(out.fd, -1);
        if (::close(fd) != 0 && errno != EINTR)
            return fail("close");
        return {};
    }

    SysResult<> set_mtime(const std::filesystem::path& path, std::int64_t mtime_ns) override
    {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = mtime_ns / 1'000'000'000;
        times[1].tv_nsec = mtime_ns % 1'000'000'000;
        if (times[1].tv_nsec < 0) {
            times[1].tv_nsec += 1'000'000'000;
            times[1].tv_sec -= 1;
        }
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return fail("utimensat");
        announce_write_step(WriteStep::Changed);
        return {};
    }

    SysResult<> replace(const std::filesystem::path& from, const std::filesystem::path& to) override
    {
        announce_write_step(WriteStep::BeforeRename);
        if (::rename(from.c_str(), to.c_str()) != 0)
            return fail("rename");
        announce_write_step(WriteStep::Renamed);
        return {};
    }

    SysResult<> sync_filesystem(const std::filesystem::path& path) override
    {
        Fd fd { open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK) };
        if (fd.fd < 0)
            return fail("open");
        announce_write_step(WriteStep::BeforeDirSync);
        if (::syncfs(fd.fd) != 0)
            return fail("syncfs");
        announce_write_step(WriteStep::DirSynced);
        return {};
    }

    SysResult<> remove_file(const std::filesystem::path& path) override
    {
        announce_write_step(WriteStep::BeforeRemove);
        if (::unlink(path.c_str()) != 0)
            return fail("unlink");
        announce_write_step(WriteStep::Removed);
        return {};
    }

    SysResult<> copy_symlink(const std::filesystem::path& from, const std::filesystem::path& to) override
    {
        std::string target(PATH_MAX, '\0');
        auto n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0)
            return fail("readlink");
        if (std::size_t(n) >= target.size())
            return std::unexpected(SysError { "readlink", ENAMETOOLONG });
        target.resize(std::size_t(n));
        if (::symlink(target.c_str(), to.c_str()) != 0)
            return fail("symlink");
        announce_write_step(WriteStep::Changed);
        return {};
    }

    SysResult<> remove_dir(const std::filesystem::path& dir) override
    {
        if (::rmdir(dir.c_str()) != 0)
            return fail("rmdir");
        announce_write_step(WriteStep::Changed);
        return {};
    }

    SysResult<std::uint64_t> available_bytes(const std::filesystem::path& path) override
    {
        struct statvfs vfs {};
        if (::statvfs(path.c_str(), &vfs) != 0)
            return fail<std::uint64_t>("statvfs");
        unsigned __int128 bytes = (unsigned __int128)vfs.f_bavail * vfs.f_frsize;
        return bytes > UINT64_MAX ? UINT64_MAX : std::uint64_t(bytes);
    }
};

} // namespace

StorageFs& system_storage_fs()
{
    static LinuxStorageFs fs;
    return fs;
}

bool is_in_use_error(const SysError& error)
{
    return error.code == EBUSY || error.code == ETXTBSY;
}

std::expected<std::filesystem::path, std::string> user_data_dir()
{
    // Relative values are invalid by the XDG rules and are ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
        return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME is set to an absolute path"));
    return std::filesystem::path(home) / ".local" / "share";
}

std::filesystem::path temp_dir()
{
    if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/')
        return tmp;
    return "/tmp";
}

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec)
        return std::unexpected("cannot create " + dir.parent_path().string() + ": " + ec.message());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("cannot create " + dir.string() + ": " + last_sys_error("mkdir").text());
    if (!std::filesystem::is_directory(dir, ec))
        return std::unexpected(dir.string() + " is not a folder");
    return {};
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("cannot create " + dir.string() + ": " + last_sys_error("mkdir").text());
    // Checked through a descriptor opened without following links, so the folder checked is the one kept.
    Fd fd { open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW) };
    if (fd.fd < 0)
        return std::unexpected(dir.string() + " is not a plain folder: " + last_sys_error("open").text());
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0)
        return std::unexpected(last_sys_error("fstat").text());
    if (st.st_uid != ::geteuid())
        return std::unexpected(dir.string() + " is owned by another user");
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.fd, 0700) != 0)
        return std::unexpected("cannot restrict " + dir.string() + ": " + last_sys_error("fchmod").text());
    return {};
}

std::expected<std::filesystem::path, std::string> make_unique_private_dir(const std::string& prefix)
{
    std::string pattern = prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return std::unexpected("cannot create " + prefix + "XXXXXX: " + last_sys_error("mkdtemp").text());
    return std::filesystem::path(pattern);
}

} // namespace mz::platform
