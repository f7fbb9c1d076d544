// The process table from /proc; terminations go through a pidfd so a reused process id is never signalled.
#include "webview_cleanup/webview_cleanup.hpp"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace mz::webview_cleanup {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The start time (field 22 of /proc/<pid>/stat) after the command name, which may hold blanks and
// parentheses; nothing when the file cannot be read.
std::optional<std::uint64_t> start_time_of(const std::string& stat)
{
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
        return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Fields 3 (state) to 21 come first.
    for (int i = 3; i <= 21; ++i)
        if (!(rest >> field))
            return std::nullopt;
    std::uint64_t start = 0;
    if (!(rest >> start))
        return std::nullopt;
    return start;
}

class LinuxProcessTable final : public ProcessTable {
public:
    std::optional<std::string> own_executable_name() override
    {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec)
            return std::nullopt;
        return exe.filename().string();
    }
    std::uint32_t own_pid() override { return std::uint32_t(::getpid()); }

    std::optional<std::vector<ProcessFacts>> snapshot() override
    {
        std::error_code ec;
        std::filesystem::directory_iterator it("/proc", ec);
        if (ec)
            return std::nullopt;
        std::vector<ProcessFacts> out;
        for (const auto& entry : it) {
            auto name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            auto stat = read_file(entry.path() / "stat");
            if (!stat)
                continue;
            // pid (comm) state ppid ...; comm may hold blanks and parentheses, so take the last ')'.
            auto close = stat->rfind(')');
            auto open = stat->find('(');
            if (close == std::string::npos || open == std::string::npos)
                continue;
            ProcessFacts facts;
            facts.pid = std::uint32_t(std::stoul(name));
            std::istringstream rest(stat->substr(close + 2));
            std::string state;
            rest >> state >> facts.parent_pid;
            facts.start_time = start_time_of(*stat).value_or(0);
            // The kernel's comm is cut at 15 bytes; the executable's own name comes from argv[0].
            auto cmdline = read_file(entry.path() / "cmdline");
            std::string argv0 = cmdline ? cmdline->substr(0, cmdline->find('\0')) : std::string();
            auto slash = argv0.find_last_of("/\\");
            facts.name = argv0.empty() ? stat->substr(open + 1, close - open - 1)
                                       : argv0.substr(slash == std::string::npos ? 0 : slash + 1);
            out.push_back(std::move(facts));
        }
        return out;
    }

    std::map<std::uint32_t, std::string> command_lines(const std::vector<std::uint32_t>& pids) override
    {
        std::map<std::uint32_t, std::string> out;
        for (auto pid : pids) {
            auto text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
            if (!text)
                continue;
            for (auto& c : *text)
                if (c == '\0')
                    c = ' ';
            while (!text->empty() && text->back() == ' ')
                text->pop_back();
            out[pid] = *text;
        }
        return out;
    }

    bool terminate(const ProcessFacts& process) override
    {
        int fd = int(::syscall(SYS_pidfd_open, pid_t(process.pid), 0));
        if (fd < 0)
            return false;
        // The pidfd holds on to whichever process has this id now: it is signalled only when that is still
        // the process of the snapshot.
        auto stat = read_file("/proc/" + std::to_string(process.pid) + "/stat");
        auto started = stat ? start_time_of(*stat) : std::nullopt;
        bool ok = started && *started == process.start_time && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
        ::close(fd);
        return ok;
    }
};

} // namespace

std::uint32_t cleanup_orphaned_webviews()
{
    auto folder = webview_data_folder();
    if (!folder)
        return 0;
    return cleanup_orphaned_webviews(*system_process_table(), *folder);
}

std::unique_ptr<ProcessTable> system_process_table()
{
    return std::make_unique<LinuxProcessTable>();
}

} // namespace mz::webview_cleanup
