/*
 * Implements the launcher and child handle with posix_spawnp. spawn points each standard stream at
 * the null device or at a close-on-exec pipe copied onto it, closes every other descriptor,
 * restores the default signal mask and handlers, and starts the child in its own group or session.
 * LinuxChildProcess answers try_wait without reaping and reaps only in reap() or in its
 * destructor. run_with_time_limit and run_detached both wait through wait_until. They differ over
 * a child still running at the deadline: the first kills its group and reaps it, the second hands
 * it to a detached thread that reaps it.
 */
#include "platform/child_process/child_process.hpp"
#include "platform/thread/thread.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace mz::platform {

namespace {

// Only WEXITED is waited for, so si_code is CLD_EXITED, CLD_KILLED or CLD_DUMPED. si_status holds
// the exit code for the first and the signal number for the other two.
ExitStatus status_from_siginfo(const siginfo_t& info)
{
    if (info.si_code == CLD_EXITED)
        return ExitStatus { info.si_status, 0 };
    return ExitStatus { 0, info.si_status };
}

class LinuxChildProcess final : public ChildProcess {
public:
    LinuxChildProcess(pid_t pid, OwnedFd in, OwnedFd out, OwnedFd err)
        : m_pid(pid)
    {
        m_stdin = std::move(in);
        m_stdout = std::move(out);
        m_stderr = std::move(err);
    }

    // A child nobody stopped must not outlive its handle as a zombie or a stray group.
    ~LinuxChildProcess() override
    {
        // Otherwise the group is killed first so the child's own children go too, then the child
        // itself in case it left that group; reap then blocks only until the uncatchable SIGKILL
        // lands.
        if (m_reaped)
            return;
        kill_group();
        kill();
        (void)reap();
    }

    int pid() const override { return m_pid; }

    SysResult<std::optional<ExitStatus>> try_wait() override
    {
        // A reaped child always has a cached status, so a second waitid, which would no longer
        // find the pid, is never made.
        if (m_status)
            return m_status;
        siginfo_t info {};
        // WNOWAIT leaves the zombie in place, which keeps the pid and the group id reserved.
        if (::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return std::unexpected(last_sys_error("waitid"));
        // info was zeroed and WNOHANG returns at once, so si_pid stays 0 while the child is still
        // running.
        if (info.si_pid == 0)
            return std::optional<ExitStatus> {};
        m_status = status_from_siginfo(info);
        return m_status;
    }

    void kill_group() override
    {
        if (!m_reaped)
            (void)::kill(-m_pid, SIGKILL);
    }

    void kill() override
    {
        if (!m_reaped)
            (void)::kill(m_pid, SIGKILL);
    }

    SysResult<ExitStatus> reap() override
    {
        // m_status is always set alongside m_reaped, so dereferencing it here is fine.
        if (m_reaped)
            return *m_status;
        siginfo_t info {};
        int rc;
        // Retried on EINTR so a signal to this thread does not leave the child unreaped.
        do {
            rc = ::waitid(P_PID, id_t(m_pid), &info, WEXITED);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0)
            return std::unexpected(last_sys_error("waitid"));
        m_reaped = true;
        m_status = status_from_siginfo(info);
        return *m_status;
    }

private:
    pid_t m_pid;
    std::optional<ExitStatus> m_status;
    bool m_reaped = false;
};

struct PipePair {
    OwnedFd read;
    OwnedFd write;
};

SysResult<PipePair> make_pipe()
{
    int fds[2];
    // Close-on-exec from creation, so a spawn running at the same time on another thread never
    // inherits these ends; fds[0] is the read end.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(last_sys_error("pipe2"));
    return PipePair { OwnedFd(fds[0]), OwnedFd(fds[1]) };
}

// "NAME=value" entries: this process's environment with the request's entries set over it.
std::vector<std::string> merged_environment(const SpawnRequest& request)
{
    std::vector<std::string> out;
    // environ may be null when the environment is empty; the loop then copies nothing.
    for (char** entry = environ; entry && *entry; ++entry)
        out.emplace_back(*entry);
    for (const auto& [name, value] : request.environment) {
        std::string prefix = name + "=";
        // Removes every earlier entry of that name, including one set by an earlier request entry,
        // so with PATH given twice only the second survives.
        std::erase_if(out, [&](const std::string& e) { return e.starts_with(prefix); });
        out.push_back(prefix + value);
    }
    return out;
}

// A posix_spawn attribute object, destroyed with its owner.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)> class SpawnObject {
public:
    // Destroy runs only when Init succeeded.
    SpawnObject() { m_ok = Init(&m_value) == 0; }
    ~SpawnObject()
    {
        if (m_ok)
            Destroy(&m_value);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    T* get() { return &m_value; }
    bool ok() const { return m_ok; }

private:
    T m_value;
    bool m_ok = false;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

class LinuxProcessLauncher final : public ProcessLauncher {
public:
    SysResult<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) override
    {
        FileActions actions;
        SpawnAttributes attributes;
        // The init functions fail only for lack of memory, hence ENOMEM.
        if (!actions.ok() || !attributes.ok())
            return std::unexpected(SysError { "posix_spawn", ENOMEM });

        // Parent ends, kept; child ends, closed here once the child has its copies.
        OwnedFd parent_end[3];
        OwnedFd child_end[3];
        const StdioMode modes[3] = { request.stdin_mode, request.stdout_mode, request.stderr_mode };
        for (int stream = 0; stream < 3; ++stream) {
            if (modes[stream] == StdioMode::Null) {
                // The child reads stream 0 and writes streams 1 and 2.
                int flags = stream == 0 ? O_RDONLY : O_WRONLY;
                if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null", flags, 0); rc != 0)
                    return std::unexpected(SysError { "posix_spawn_file_actions_addopen", rc });
                continue;
            }
            auto pipe = make_pipe();
            if (!pipe)
                return std::unexpected(pipe.error());
            // For stdin the parent keeps the write end; for stdout and stderr it keeps the read
            // end. On any early return the OwnedFd members close what was made.
            bool child_reads = stream == 0;
            parent_end[stream] = std::move(child_reads ? pipe->write : pipe->read);
            child_end[stream] = std::move(child_reads ? pipe->read : pipe->write);
            // dup2 clears close-on-exec on the copy only.
            if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), child_end[stream].get(), stream); rc != 0)
                return std::unexpected(SysError { "posix_spawn_file_actions_adddup2", rc });
        }
        // Descriptors other code opened without close-on-exec must not leak either.
        if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0)
            return std::unexpected(SysError { "posix_spawn_file_actions_addclosefrom_np", rc });
        // Empty means the child keeps this process's working directory.
        if (!request.working_directory.empty()) {
            if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), request.working_directory.c_str()); rc != 0)
                return std::unexpected(SysError { "posix_spawn_file_actions_addchdir_np", rc });
        }

        // An empty mask and default handlers for every signal, so the child inherits neither
        // blocked signals nor ignored handlers from this process; a process group of 0 gives the
        // child a group id equal to its pid.
        sigset_t no_signals;
        sigemptyset(&no_signals);
        sigset_t default_signals;
        sigfillset(&default_signals);
        ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
        ::posix_spawnattr_setsigdefault(attributes.get(), &default_signals);
        ::posix_spawnattr_setpgroup(attributes.get(), 0);
        // A session leader also leads its own process group.
        ::posix_spawnattr_setflags(attributes.get(),
            (request.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        // The strings live in args until the spawn; argv and envp only point into them and end
        // with a null pointer.
        std::vector<std::string> args;
        args.push_back(request.program.string());
        args.insert(args.end(), request.arguments.begin(), request.arguments.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        auto env = merged_environment(request);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_t pid = 0;
        int rc = ::posix_spawnp(&pid, request.program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
        if (rc != 0)
            return std::unexpected(SysError { "posix_spawn", rc });
        // child_end is destroyed on return, closing this side's copies, so the child holds the
        // only ones and sees end of file when the parent closes its end.
        return std::make_unique<LinuxChildProcess>(pid, std::move(parent_end[0]), std::move(parent_end[1]), std::move(parent_end[2]));
    }
};

} // namespace

ProcessLauncher& system_process_launcher()
{
    // A function-local static, so its construction runs once even under concurrent calls.
    static LinuxProcessLauncher launcher;
    return launcher;
}

namespace {

// Polls every 20 ms until the child ends (reaped: its status) or the deadline passes (nothing).
SysResult<std::optional<ExitStatus>> wait_until(ChildProcess& child, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // try_wait only looks; reap is called once an end is seen, which cannot block at that
        // point.
        auto done = child.try_wait();
        if (!done)
            return std::unexpected(done.error());
        if (*done) {
            auto status = child.reap();
            if (!status)
                return std::unexpected(status.error());
            return std::optional<ExitStatus>(*status);
        }
        // Checked after a poll, so a limit of 0 still gets one look at the child.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::optional<ExitStatus> {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

SysResult<std::optional<ExitStatus>> run_with_time_limit(ProcessLauncher& launcher, const SpawnRequest& request,
    std::chrono::milliseconds limit)
{
    auto child = launcher.spawn(request);
    if (!child)
        return std::unexpected(child.error());
    auto status = wait_until(**child, std::chrono::steady_clock::now() + limit);
    // An error from wait_until returns as is; the child handle is then destroyed, which kills its
    // group and reaps it.
    if (status && !*status) {
        (*child)->kill_group();
        (void)(*child)->reap();
    }
    return status;
}

SysResult<std::optional<ExitStatus>> run_detached(ProcessLauncher& launcher, SpawnRequest request, std::chrono::milliseconds wait)
{
    // Forced on, whatever the request says, so the child escapes this program's terminal and group
    // signals.
    request.new_session = true;
    auto child = launcher.spawn(request);
    if (!child)
        return std::unexpected(child.error());
    auto status = wait_until(**child, std::chrono::steady_clock::now() + wait);
    if (status && !*status) {
        // Detached: it ends when the process it waits for does, or with the program.
        std::thread([owned = std::shared_ptr<ChildProcess>(std::move(*child))] {
            set_current_thread_name(kProcessReaperThreadName);
            (void)owned->reap();
        }).detach();
    }
    // A nonempty status means the child was already reaped in wait_until.
    return status;
}

} // namespace mz::platform
