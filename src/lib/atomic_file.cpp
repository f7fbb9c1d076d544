#include "lib/atomic_file.hpp"

#include "platform/clock/clock.hpp"

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

namespace mz {
namespace {
std::atomic<std::uint64_t> g_counter { 0 };
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target)
{
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(platform::system_clock().utc_now_ms()) + "-"
        + std::to_string(g_counter.fetch_add(1));
    return target.parent_path() / name;
}

platform::SysResult<> write_file_atomically(const std::filesystem::path& target, std::span<const std::byte> bytes,
    platform::FileOps& ops, mode_t mode)
{
    auto temp = atomic_temp_path(target);
    auto fd = ops.open(temp, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!fd)
        return std::unexpected(fd.error());
    auto fail = [&](platform::SysError error) -> platform::SysResult<> {
        (void)ops.unlink(temp);
        return std::unexpected(std::move(error));
    };
    if (auto w = ops.write_all(*fd, bytes); !w) {
        (void)ops.close(*fd);
        return fail(w.error());
    }
    if (auto s = ops.fsync(*fd); !s) {
        (void)ops.close(*fd);
        return fail(s.error());
    }
    if (auto c = ops.close(*fd); !c)
        return fail(c.error());
    if (auto r = ops.rename(temp, target); !r)
        return fail(r.error());
    return ops.fsync_dir(target.parent_path());
}

platform::SysResult<> write_file_atomically(const std::filesystem::path& target, std::string_view text,
    platform::FileOps& ops, mode_t mode)
{
    return write_file_atomically(target, std::as_bytes(std::span(text.data(), text.size())), ops, mode);
}

platform::SysResult<> replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
    platform::FileOps& ops)
{
    if (auto r = ops.rename(from, to); !r)
        return r;
    return ops.fsync_dir(to.parent_path());
}

} // namespace mz
