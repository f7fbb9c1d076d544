#pragma once
// Shared by the tests that capture the stand-in game on the real X server: a capture state on the real
// platform, stopped at the end, and a way to ask ffmpeg's tools about the files written.
#include "fakes/temp_dir.hpp"
#include "records/window_capture_status.hpp"
#include "standins/standin_process.hpp"
#include "window_capture/window_capture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <sys/wait.h>

namespace mz::test {

// Runs a shell command; its standard output, and its exit code when asked.
inline std::string run_command(const std::string& command, int* exit_code = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    const int status = pclose(pipe);
    if (exit_code)
        *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

class RealCaptureTest : public testing::Test {
protected:
    // Skips without an X display; otherwise makes the state with `services`.
    void make_state(window_capture::CaptureServices services)
    {
        if (!have_display())
            GTEST_SKIP() << "no X display";
        auto made = window_capture::new_window_capture_state(32, std::move(services));
        ASSERT_TRUE(made);
        state = std::make_unique<window_capture::WindowCaptureState>(std::move(*made));
    }
    void TearDown() override
    {
        if (state)
            window_capture::stop_window_capture(*state);
    }
    records::WindowCaptureStatus status() const { return window_capture::window_capture_status_snapshot(*state); }

    fakes::TempDir temp;
    std::unique_ptr<window_capture::WindowCaptureState> state;
};

} // namespace mz::test
