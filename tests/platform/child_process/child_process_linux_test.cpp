// The real launcher: what a child inherits, its process group, and reaping only on request.
#include "platform/child_process/child_process.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace mz::platform;

namespace {

std::string read_all(const OwnedFd& fd)
{
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
        out.append(buf, std::size_t(n));
    return out;
}

// True once the process is gone or a zombie (its new parent may never reap it), within a second.
bool ends_soon(int pid)
{
    for (int i = 0; i < 200; ++i) {
        std::string stat;
        if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
            char line[512] = {};
            if (std::fgets(line, sizeof line, f))
                stat = line;
            std::fclose(f);
        }
        auto close = stat.rfind(") ");
        if (close == std::string::npos || stat[close + 2] == 'Z')
            return true;
        ::usleep(5000);
    }
    return false;
}

std::unique_ptr<ChildProcess> run_shell(const std::string& script, SpawnRequest request = {})
{
    request.program = "/bin/sh";
    request.arguments = { "-c", script };
    return system_process_launcher().spawn(request).value();
}

} // namespace

TEST(LinuxChildProcess, AChildGetsOnlyItsThreeStandardStreamsAndTheGivenEnvironment)
{
    int leaked = ::open("/dev/null", O_RDONLY); // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    SpawnRequest request;
    request.stdout_mode = StdioMode::Pipe;
    request.working_directory = "/tmp";
    request.environment = { { "MZ_CHILD_TEST", "one" }, { "MZ_CHILD_TEST", "two" } };
    // ls lists its own descriptors: the three streams and the folder it is reading (3).
    auto child = run_shell("echo \"$MZ_CHILD_TEST $(pwd) $(cut -d' ' -f5 /proc/$$/stat)\"; exec ls /proc/self/fd", request);
    auto out = child->take_stdout();
    std::string text = read_all(out);
    ::close(leaked);
    EXPECT_EQ(text, "two /tmp " + std::to_string(child->pid()) + "\n0\n1\n2\n3\n");
    EXPECT_EQ(child->reap().value(), (ExitStatus { 0, 0 }));
}

TEST(LinuxChildProcess, TryWaitLooksWithoutReapingAndKillsStopAfterTheReap)
{
    auto child = run_shell("exit 7");
    std::optional<ExitStatus> seen;
    while (!seen)
        seen = child->try_wait().value();
    EXPECT_EQ(*seen, (ExitStatus { 7, 0 }));
    // Still a zombie: its pid (and so its group id) cannot have been reused.
    EXPECT_EQ(::access(("/proc/" + std::to_string(child->pid())).c_str(), F_OK), 0);
    EXPECT_EQ(child->reap().value(), (ExitStatus { 7, 0 }));
    EXPECT_EQ(child->reap().value(), (ExitStatus { 7, 0 }));
    child->kill_group(); // no-ops now
    child->kill();
}

TEST(LinuxChildProcess, KillingTheGroupEndsWhatTheChildStarted)
{
    SpawnRequest request;
    request.stdout_mode = StdioMode::Pipe;
    auto child = run_shell("sleep 30 & echo $!; wait", request);
    auto out = child->take_stdout();
    char buf[32] = {};
    ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
    int grandchild = std::stoi(buf);
    child->kill_group();
    EXPECT_EQ(child->reap().value().signal, SIGKILL);
    EXPECT_TRUE(ends_soon(grandchild));
}

TEST(LinuxChildProcess, AMissingProgramIsASpawnError)
{
    SpawnRequest request;
    request.program = "/nonexistent/program";
    auto result = system_process_launcher().spawn(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ENOENT);
}
