/*
 * Replaces a file whole by writing a uniquely named sibling temporary file, flushing it, renaming
 * it over the target and flushing the folder. Each temporary name carries the writer's process id,
 * the clock in milliseconds and a process-wide counter. Before each write, remove_orphaned_temps
 * reads that process id back out of older names and deletes the files of processes that have
 * ended. replace_file does only the rename and the folder flush, for a file the caller has already
 * written.
 */
#include "lib/atomic_file.hpp"

#include "platform/clock/clock.hpp"

#include <atomic>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

namespace mz {
namespace {
// Keeps two names apart when this process asks for a temporary path twice within one millisecond.
std::atomic<std::uint64_t> g_counter { 0 };

// ".<name>.tmp-": the part of a temporary name before the process id.
std::string temp_prefix(const std::filesystem::path& target)
{
    return "." + target.filename().string() + ".tmp-";
}

} // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target)
{
    std::string name = temp_prefix(target);
    // E.g. target "cfg.json" in process 4120 with counter 0 gives ".cfg.json.tmp-4120-<ms>-0".
    name += std::to_string(::getpid()) + "-" + std::to_string(platform::system_clock().utc_now_ms()) + "-"
        + std::to_string(g_counter.fetch_add(1));
    return target.parent_path() / name;
}

void remove_orphaned_temps(const std::filesystem::path& dir, std::string_view prefix, platform::FileOps& ops)
{
    const pid_t self = ::getpid();
    std::error_code ec;
    // An empty folder (a bare file name as target) means the current directory. An error opening
    // or advancing the listing ends the sweep without a report.
    for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        pid_t pid = 0;
        auto [after, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // Skips names whose rest does not start with a number followed by '-': ".cfg.json.tmp-abc"
        // and ".cfg.json.tmp-4120" both stay.
        if (parsed != std::errc() || after == rest.data() || after == rest.data() + rest.size() || *after != '-')
            continue;
        // This process's own temporary files stay, since another of its threads may be writing one
        // now.
        if (pid == self || platform::process_may_be_running(pid))
            continue;
        (void)ops.unlink(it->path());
    }
}

platform::SysResult<> write_file_atomically(const std::filesystem::path& target, std::span<const std::byte> bytes,
    platform::FileOps& ops, mode_t mode)
{
    // A failed sweep never stops the write; unlink errors are ignored.
    remove_orphaned_temps(target.parent_path(), temp_prefix(target), ops);
    auto temp = atomic_temp_path(target);
    auto fd = ops.open(temp, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!fd)
        return std::unexpected(fd.error());
    auto fail = [&](platform::SysError error) -> platform::SysResult<> {
        (void)ops.unlink(temp);
        return std::unexpected(std::move(error));
    };
    // The descriptor is closed before fail unlinks the temporary file, on every failure after
    // open.
    if (auto w = ops.write_all(*fd, bytes); !w) {
        (void)ops.close(*fd);
        return fail(w.error());
    }
    // Flushing before the rename means the target name never points at data that has not reached
    // the disk.
    if (auto s = ops.fsync(*fd); !s) {
        (void)ops.close(*fd);
        return fail(s.error());
    }
    if (auto c = ops.close(*fd); !c)
        return fail(c.error());
    if (auto r = ops.rename(temp, target); !r)
        return fail(r.error());
    // Makes the rename itself durable; if this fails the target has already been replaced, yet the
    // error is returned.
    return ops.fsync_dir(target.parent_path());
}

platform::SysResult<> write_file_atomically(const std::filesystem::path& target, std::string_view text, platform::FileOps& ops,
    mode_t mode)
{
    // Views the text's bytes in place.
    return write_file_atomically(target, std::as_bytes(std::span(text.data(), text.size())), ops, mode);
}

// No temporary file involved: a failed rename returns its error and leaves both paths as they
// were.
platform::SysResult<> replace_file(const std::filesystem::path& from, const std::filesystem::path& to, platform::FileOps& ops)
{
    if (auto r = ops.rename(from, to); !r)
        return r;
    return ops.fsync_dir(to.parent_path());
}

} // namespace mz
