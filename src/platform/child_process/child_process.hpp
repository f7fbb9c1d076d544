#pragma once
// Child processes with piped standard streams, each in a process group of its own.
//
// Every descriptor the launcher makes is close-on-exec and a child inherits only its three standard
// streams, so a child sees end of file on a pipe as soon as this side closes it.
//
// A child is never reaped behind the owner's back: try_wait() only looks (and caches what it saw), and
// the process id stays reserved until reap(). kill_group() and kill() signal nothing once the child has
// been reaped, so a reused process id is never hit. Owners end a child with kill_group(), kill(), reap().
#include "platform/fs/file_ops.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

namespace mz::platform {

// A descriptor that is closed when this object goes.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd)
        : m_fd(fd)
    {
    }
    OwnedFd(OwnedFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~OwnedFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

enum class StdioMode { Null, Pipe };

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> arguments; // after argv[0], which is the program path
    std::filesystem::path working_directory;
    // Set over this process's environment, in order; a later entry of the same name wins.
    std::vector<std::pair<std::string, std::string>> environment;
    StdioMode stdin_mode = StdioMode::Null;
    StdioMode stdout_mode = StdioMode::Null;
    StdioMode stderr_mode = StdioMode::Null;
    // A session of its own instead of a process group only: the child outlives and escapes this
    // program's terminal and process-group signals.
    bool new_session = false;
};

struct ExitStatus {
    int code = 0; // exit status when the child exited
    int signal = 0; // the signal that ended it, else 0
    bool operator==(const ExitStatus&) const = default;
};

// One started child. Not thread-safe: one owner thread at a time.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    virtual int pid() const = 0;

    // The parent's ends of the pipes; each can be taken once (an empty OwnedFd afterwards, or when that
    // stream was not a pipe).
    OwnedFd take_stdin() { return std::move(m_stdin); }
    OwnedFd take_stdout() { return std::move(m_stdout); }
    OwnedFd take_stderr() { return std::move(m_stderr); }

    // Has the child ended? Never blocks and never reaps; the status is cached once seen.
    virtual SysResult<std::optional<ExitStatus>> try_wait() = 0;
    // SIGKILL to the child's whole process group; does nothing once the child has been reaped.
    virtual void kill_group() = 0;
    // SIGKILL to the child; does nothing once it has been reaped.
    virtual void kill() = 0;
    // Waits for the child to end and reaps it; a second call returns the cached status.
    virtual SysResult<ExitStatus> reap() = 0;

protected:
    OwnedFd m_stdin;
    OwnedFd m_stdout;
    OwnedFd m_stderr;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Starts the program in a new process group (its id is the child's pid). Thread-safe.
    virtual SysResult<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) = 0;
};

// posix_spawn on Linux (a program name without a '/' is looked up in PATH).
ProcessLauncher& system_process_launcher();

// Starts the program (standard streams on the null device unless asked otherwise) and waits for it,
// polling every 20 ms. A child still running after `limit` has its process group killed and is reaped:
// the answer is then nothing. Otherwise its exit status.
SysResult<std::optional<ExitStatus>> run_with_time_limit(ProcessLauncher& launcher, const SpawnRequest& request,
    std::chrono::milliseconds limit);

// Starts the program in a session of its own and waits up to `wait` for it. A child still running then
// is left running, never killed, and reaped in the background when it ends (on a detached thread named
// kProcessReaperThreadName): the answer is then nothing.
inline constexpr const char* kProcessReaperThreadName = "mirelo-zandit-process-reaper";
SysResult<std::optional<ExitStatus>> run_detached(ProcessLauncher& launcher, SpawnRequest request, std::chrono::milliseconds wait);

} // namespace mz::platform
