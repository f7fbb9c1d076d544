#include "platform/processes/processes.hpp"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

namespace mz::platform {
namespace {

// Reads at most `limit` bytes of a small /proc file; empty on any failure.
std::string read_small_file(const std::string& path, std::size_t limit)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string out;
    char buffer[512];
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, std::size_t(n));
    }
    ::close(fd);
    if (out.size() > limit)
        out.resize(limit);
    return out;
}

std::optional<std::int64_t> parse_pid(const char* text)
{
    std::string_view view(text);
    std::int64_t pid = 0;
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), pid);
    if (ec != std::errc {} || end != view.data() + view.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

class ProcLister final : public ProcessLister {
public:
    std::expected<std::vector<ProcessEntry>, SysError> list() override
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
        if (!dir)
            return std::unexpected(last_sys_error("opendir"));
        std::vector<ProcessEntry> out;
        while (true) {
            errno = 0;
            dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0)
                    return std::unexpected(last_sys_error("readdir"));
                break;
            }
            auto pid = parse_pid(entry->d_name);
            if (!pid)
                continue;
            std::string base = std::string("/proc/") + entry->d_name;
            // argv[0] ends at the first NUL; a long path is still cut far past any image name.
            std::string cmdline = read_small_file(base + "/cmdline", 4096);
            std::string name;
            if (auto nul = cmdline.find('\0'); nul != std::string::npos)
                cmdline.resize(nul);
            if (!cmdline.empty()) {
                name = process_image_name(cmdline);
            } else {
                name = read_small_file(base + "/comm", 64);
                while (!name.empty() && name.back() == '\n')
                    name.pop_back();
            }
            if (name.empty())
                continue; // gone meanwhile
            out.push_back({ *pid, std::move(name) });
        }
        return out;
    }
};

} // namespace

ProcessLister& system_process_lister()
{
    static ProcLister lister;
    return lister;
}

} // namespace mz::platform
