#pragma once
// Scripted children for tests of code that starts processes.
//
//   FakeProcessLauncher launcher;
//   auto child = launcher.push_child();          // the next spawn succeeds with this child
//   launcher.push_spawn_error(ENOENT);           // the one after fails
//   child->write_stderr("line\n");              // what the "program" writes
//   child->exit(ExitStatus{1, 0});              // it ends (closes its output pipes)
//
// A fake child's pipes are real pipes, so readers and pollers behave as with a real program. A spawn with
// nothing scripted fails with ENOENT. All methods are thread-safe.
#include "platform/child_process/child_process.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mz::fakes {

class FakeChildControl {
public:
    // Bytes the child writes as soon as it is spawned (set before the spawn).
    void script_stdout(std::string bytes);
    void script_stderr(std::string bytes);
    // The child ends right after writing its scripted output.
    void script_exit_at_spawn(platform::ExitStatus status);
    // Writes to the child's stdout / stderr pipe (ignored when that stream is not a pipe or is closed).
    void write_stdout(std::string_view bytes);
    void write_stderr(std::string_view bytes);
    void close_stdout();
    void close_stderr();
    // Marks the child ended and closes its output pipes.
    void exit(platform::ExitStatus status);
    // When true (the default), the child ends with status 0 once its stdin pipe is closed by the parent.
    void set_exits_on_stdin_close(bool value);
    // When true, try_wait fails (the child is still treated as running by callers).
    void set_try_wait_fails(bool value);

    bool exited() const;
    int group_kills() const;
    int kills() const;
    bool reaped() const;
    int pid() const { return m_pid; }
    platform::SpawnRequest request() const;

private:
    friend class FakeProcessLauncher;
    friend class FakeChildProcess;
    void check_stdin_closed_locked();

    mutable std::mutex m_mutex;
    int m_pid = 0;
    platform::SpawnRequest m_request;
    std::string m_scripted_stdout;
    std::string m_scripted_stderr;
    std::optional<platform::ExitStatus> m_exit_at_spawn;
    platform::OwnedFd m_stdin_read;
    platform::OwnedFd m_stdout_write;
    platform::OwnedFd m_stderr_write;
    std::optional<platform::ExitStatus> m_status;
    bool m_exits_on_stdin_close = true;
    bool m_try_wait_fails = false;
    int m_group_kills = 0;
    int m_kills = 0;
    bool m_reaped = false;
};

class FakeProcessLauncher final : public platform::ProcessLauncher {
public:
    std::shared_ptr<FakeChildControl> push_child();
    void push_spawn_error(int code);

    platform::SysResult<std::unique_ptr<platform::ChildProcess>> spawn(const platform::SpawnRequest& request) override;

    std::vector<platform::SpawnRequest> requests() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::variant<std::shared_ptr<FakeChildControl>, int>> m_script;
    std::vector<platform::SpawnRequest> m_requests;
    int m_next_pid = 4000;
};

} // namespace mz::fakes
