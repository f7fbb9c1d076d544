/*
 * Replaces its list through set_windows and hands back a copy from list, never an empty optional,
 * both under one mutex so a test may rescript the windows while another thread reads them.
 */
#pragma once
// A scripted list of top-level windows.
#include "platform/window_probe/window_probe.hpp"

#include <mutex>

namespace mz::fakes {

class FakeWindowLister final : public platform::WindowLister {
public:
    void set_windows(std::vector<platform::TopLevelWindow> windows)
    {
        std::lock_guard lock(m_mutex);
        m_windows = std::move(windows);
    }
    std::optional<std::vector<platform::TopLevelWindow>> list() override
    {
        std::lock_guard lock(m_mutex);
        return m_windows;
    }

private:
    std::mutex m_mutex;
    std::vector<platform::TopLevelWindow> m_windows;
};

} // namespace mz::fakes
