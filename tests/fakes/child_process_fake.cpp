/*
 * Implements scripted child processes over real pipes. FakeProcessLauncher::spawn pops the next
 * scripted entry, which is either a control or an errno. For a control it assigns a pid, makes a
 * pipe for each stream in Pipe mode, hands the parent ends to a FakeChildProcess and keeps the
 * child ends in the shared FakeChildControl. The test writes to and ends the child through the
 * control. The code under test sees the same state through FakeChildProcess, with every access
 * under the control's mutex. Ending a child closes its stdout and stderr write ends, so readers
 * get end of file.
 */
#include "fakes/child_process_fake.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace mz::fakes {

namespace {

// Retries on EINTR and stops silently on any other error or a zero-byte write. A negative fd
// writes nothing.
void write_all(int fd, std::string_view bytes)
{
    while (fd >= 0 && !bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(std::size_t(n));
    }
}

struct Ends {
    platform::OwnedFd parent;
    platform::OwnedFd child;
};

// Streams not in Pipe mode, and a failed pipe2, both give empty ends. O_CLOEXEC closes these fds
// on exec.
Ends pipe_for(platform::StdioMode mode, bool child_reads)
{
    if (mode != platform::StdioMode::Pipe)
        return {};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    platform::OwnedFd r(fds[0]), w(fds[1]);
    // For stdin the parent keeps the write end; for stdout and stderr it keeps the read end.
    return child_reads ? Ends { std::move(w), std::move(r) } : Ends { std::move(r), std::move(w) };
}

} // namespace

class FakeChildProcess final : public platform::ChildProcess {
public:
    FakeChildProcess(std::shared_ptr<FakeChildControl> control, platform::OwnedFd in, platform::OwnedFd out, platform::OwnedFd err)
        : m_control(std::move(control))
    {
        m_stdin = std::move(in);
        m_stdout = std::move(out);
        m_stderr = std::move(err);
    }

    int pid() const override { return m_control->m_pid; }

    // A scripted failure reports ECHILD from waitid. Otherwise the call first notices a closed
    // stdin, then answers the status, which is nullopt while the child runs.
    platform::SysResult<std::optional<platform::ExitStatus>> try_wait() override
    {
        std::lock_guard lock(m_control->m_mutex);
        if (m_control->m_try_wait_fails)
            return std::unexpected(platform::SysError { "waitid", ECHILD });
        m_control->check_stdin_closed_locked();
        return m_control->m_status;
    }

    void kill_group() override
    {
        std::lock_guard lock(m_control->m_mutex);
        if (m_control->m_reaped)
            return;
        // Counts the kill even on an already exited child; end_locked keeps the earlier status.
        ++m_control->m_group_kills;
        end_locked(platform::ExitStatus { 0, SIGKILL });
    }

    void kill() override
    {
        std::lock_guard lock(m_control->m_mutex);
        if (m_control->m_reaped)
            return;
        ++m_control->m_kills;
        end_locked(platform::ExitStatus { 0, SIGKILL });
    }

    // Polls every millisecond with no timeout, so it returns only once the child has a status from
    // exit, a kill, a spawn-time exit or a closed stdin.
    platform::SysResult<platform::ExitStatus> reap() override
    {
        for (;;) {
            {
                std::lock_guard lock(m_control->m_mutex);
                m_control->check_stdin_closed_locked();
                if (m_control->m_status) {
                    m_control->m_reaped = true;
                    return *m_control->m_status;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    void end_locked(platform::ExitStatus status)
    {
        if (!m_control->m_status)
            m_control->m_status = status;
        m_control->m_stdout_write.reset();
        m_control->m_stderr_write.reset();
    }
    std::shared_ptr<FakeChildControl> m_control;
};

void FakeChildControl::check_stdin_closed_locked()
{
    // Checked only lazily, from try_wait and reap; with stdin not piped, m_stdin_read is empty and
    // the child never ends this way.
    if (m_status || !m_exits_on_stdin_close || !m_stdin_read)
        return;
    pollfd p { m_stdin_read.get(), POLLIN, 0 };
    // A zero-timeout poll on the read end reports POLLHUP once the parent has closed its write
    // end.
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)) {
        m_status = platform::ExitStatus { 0, 0 };
        m_stdout_write.reset();
        m_stderr_write.reset();
    }
}

void FakeChildControl::script_stdout(std::string bytes)
{
    std::lock_guard lock(m_mutex);
    m_scripted_stdout = std::move(bytes);
}

void FakeChildControl::script_stderr(std::string bytes)
{
    std::lock_guard lock(m_mutex);
    m_scripted_stderr = std::move(bytes);
}

void FakeChildControl::script_exit_at_spawn(platform::ExitStatus status)
{
    std::lock_guard lock(m_mutex);
    m_exit_at_spawn = status;
}

void FakeChildControl::write_stdout(std::string_view bytes)
{
    std::lock_guard lock(m_mutex);
    write_all(m_stdout_write.get(), bytes);
}

void FakeChildControl::write_stderr(std::string_view bytes)
{
    std::lock_guard lock(m_mutex);
    write_all(m_stderr_write.get(), bytes);
}

void FakeChildControl::close_stdout()
{
    std::lock_guard lock(m_mutex);
    m_stdout_write.reset();
}

void FakeChildControl::close_stderr()
{
    std::lock_guard lock(m_mutex);
    m_stderr_write.reset();
}

void FakeChildControl::exit(platform::ExitStatus status)
{
    std::lock_guard lock(m_mutex);
    // The first status wins; a later exit or kill leaves it unchanged but still closes the pipes.
    if (!m_status)
        m_status = status;
    m_stdout_write.reset();
    m_stderr_write.reset();
}

void FakeChildControl::set_exits_on_stdin_close(bool value)
{
    std::lock_guard lock(m_mutex);
    m_exits_on_stdin_close = value;
}

void FakeChildControl::set_try_wait_fails(bool value)
{
    std::lock_guard lock(m_mutex);
    m_try_wait_fails = value;
}

bool FakeChildControl::exited() const
{
    std::lock_guard lock(m_mutex);
    return m_status.has_value();
}

int FakeChildControl::group_kills() const
{
    std::lock_guard lock(m_mutex);
    return m_group_kills;
}

int FakeChildControl::kills() const
{
    std::lock_guard lock(m_mutex);
    return m_kills;
}

bool FakeChildControl::reaped() const
{
    std::lock_guard lock(m_mutex);
    return m_reaped;
}

platform::SpawnRequest FakeChildControl::request() const
{
    std::lock_guard lock(m_mutex);
    return m_request;
}

std::shared_ptr<FakeChildControl> FakeProcessLauncher::push_child()
{
    auto control = std::make_shared<FakeChildControl>();
    std::lock_guard lock(m_mutex);
    m_script.emplace_back(control);
    return control;
}

void FakeProcessLauncher::push_spawn_error(int code)
{
    std::lock_guard lock(m_mutex);
    m_script.emplace_back(code);
}

platform::SysResult<std::unique_ptr<platform::ChildProcess>> FakeProcessLauncher::spawn(const platform::SpawnRequest& request)
{
    std::shared_ptr<FakeChildControl> control;
    {
        std::lock_guard lock(m_mutex);
        // Requests are recorded even when the spawn fails, including when nothing is scripted.
        m_requests.push_back(request);
        if (m_script.empty())
            return std::unexpected(platform::SysError { "posix_spawn", ENOENT });
        auto next = std::move(m_script.front());
        m_script.pop_front();
        if (auto* code = std::get_if<int>(&next))
            return std::unexpected(platform::SysError { "posix_spawn", *code });
        control = std::get<std::shared_ptr<FakeChildControl>>(next);
        // Pids come from a counter starting at 4000: the first child gets 4000 and the next gets
        // 4001. Spawn errors use no pid.
        control->m_pid = m_next_pid++;
    }
    auto in = pipe_for(request.stdin_mode, true);
    auto out = pipe_for(request.stdout_mode, false);
    auto err = pipe_for(request.stderr_mode, false);
    {
        std::lock_guard lock(control->m_mutex);
        control->m_request = request;
        control->m_stdin_read = std::move(in.child);
        control->m_stdout_write = std::move(out.child);
        control->m_stderr_write = std::move(err.child);
        // Scripted output goes into the pipe before the parent holds the process, so the parent's
        // first read can already see it.
        write_all(control->m_stdout_write.get(), control->m_scripted_stdout);
        write_all(control->m_stderr_write.get(), control->m_scripted_stderr);
        // Closing the output after writing means the parent reads the scripted bytes and then end
        // of file.
        if (control->m_exit_at_spawn) {
            control->m_status = control->m_exit_at_spawn;
            control->m_stdout_write.reset();
            control->m_stderr_write.reset();
        }
    }
    return std::make_unique<FakeChildProcess>(control, std::move(in.parent), std::move(out.parent), std::move(err.parent));
}

std::vector<platform::SpawnRequest> FakeProcessLauncher::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

} // namespace mz::fakes
