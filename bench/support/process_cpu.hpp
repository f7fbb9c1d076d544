#pragma once
// What the capture benchmarks count besides their own thread: a process's CPU (ours from rusage, any
// other from /proc), the X server of $DISPLAY, the cores a process may run on, and busy loops that
// load every core this process may use.
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace mz::bench {

// User + system seconds of a rusage.
inline double cpu_seconds(const rusage& r)
{
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// This process's user + system seconds, all threads.
inline double own_cpu_seconds()
{
    rusage r {};
    getrusage(RUSAGE_SELF, &r);
    return cpu_seconds(r);
}

// The X server of $DISPLAY: the Xvfb/Xorg process whose arguments name the display; -1 if none.
inline pid_t x_server_pid()
{
    const char* display = std::getenv("DISPLAY");
    if (!display)
        return -1;
    std::string name = display;
    name = name.substr(0, name.find('.'));
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');)
            args.push_back(arg);
        if (args.empty())
            continue;
        const std::string exe = std::filesystem::path(args[0]).filename();
        if (exe != "Xvfb" && exe != "Xorg" && exe != "X")
            continue;
        for (const auto& arg : args)
            if (arg == name)
                found = pid;
    }
    if (proc)
        closedir(proc);
    return found;
}

// utime + stime of a process in seconds, from /proc/<pid>/stat.
inline double process_cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The cores a process may run on, as the kernel lists them ("2-7").
inline std::string allowed_cores(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Cpus_allowed_list:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", 18));
    return "?";
}

// One spinning child process per core this process may use, at normal priority, until destroyed.
class BusyLoops {
public:
    BusyLoops()
    {
        cpu_set_t cores;
        sched_getaffinity(0, sizeof cores, &cores);
        for (int n = 0; n < CPU_COUNT(&cores); ++n) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                m_children.push_back(pid);
        }
    }
    ~BusyLoops() { stop(); }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

    std::size_t count() const { return m_children.size(); }

    // Kills and reaps them; a second call does nothing.
    void stop()
    {
        for (pid_t pid : m_children)
            kill(pid, SIGKILL);
        for (pid_t pid : m_children)
            waitpid(pid, nullptr, 0);
        m_children.clear();
    }

private:
    std::vector<pid_t> m_children;
};

} // namespace mz::bench
