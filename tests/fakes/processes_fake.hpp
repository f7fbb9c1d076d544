#pragma once
// A scripted process snapshot: tests set the process list or make the next snapshots fail.
#include "platform/processes/processes.hpp"

#include <cerrno>
#include <mutex>
#include <vector>

namespace mz::fakes {

class FakeProcessLister final : public platform::ProcessLister {
public:
    void set_processes(std::vector<platform::ProcessEntry> processes)
    {
        std::lock_guard lock(m_mutex);
        m_processes = std::move(processes);
    }
    // Adds or removes one process by name (pid chosen by the fake).
    void set_running(const std::string& name, bool running)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_processes, [&](const auto& p) { return p.name == name; });
        if (running)
            m_processes.push_back({ 4242, name });
    }
    // While set, every snapshot fails with EACCES.
    void set_failing(bool failing)
    {
        std::lock_guard lock(m_mutex);
        m_failing = failing;
    }
    int snapshots() const
    {
        std::lock_guard lock(m_mutex);
        return m_snapshots;
    }

    std::expected<std::vector<platform::ProcessEntry>, platform::SysError> list() override
    {
        std::lock_guard lock(m_mutex);
        ++m_snapshots;
        if (m_failing)
            return std::unexpected(platform::SysError { "opendir", EACCES });
        return m_processes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<platform::ProcessEntry> m_processes;
    bool m_failing = false;
    int m_snapshots = 0;
};

} // namespace mz::fakes
