#pragma once
// Runs the stand-in game for display tests and tells which window it made.
#include <xcb/xcb.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mz::test {

inline std::string standin_game_path()
{
    const char* dir = std::getenv("MZ_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/standins/FPSAimTrainer-Win64-Shipping.exe";
}

class StandinGame {
public:
    // Starts the game with `args`; window() is 0 when it failed to come up.
    explicit StandinGame(std::vector<std::string> args)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string path = standin_game_path();
        std::vector<char*> argv { path.data() };
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (FILE* f = fdopen(out[0], "r")) {
            unsigned window = 0;
            if (m_pid > 0 && std::fscanf(f, "window=0x%x", &window) == 1)
                m_window = window;
            std::fclose(f);
        } else {
            close(out[0]);
        }
    }
    ~StandinGame() { kill(SIGKILL); }
    StandinGame(const StandinGame&) = delete;
    StandinGame& operator=(const StandinGame&) = delete;

    std::uint32_t window() const { return m_window; }
    pid_t pid() const { return m_pid; }

    // Signals the game and reaps it.
    void kill(int signal)
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, signal);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    std::uint32_t m_window = 0;
};

// Resizes a window from the test's own X connection; false when the server could not be reached.
inline bool resize_window(std::uint32_t window, std::uint32_t width, std::uint32_t height)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) { // a busy server may refuse for a moment
            xcb_disconnect(c);
            usleep(50'000);
            continue;
        }
        const std::uint32_t size[] = { width, height };
        xcb_generic_error_t* error = xcb_request_check(c,
            xcb_configure_window_checked(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size));
        const bool ok = error == nullptr;
        std::free(error);
        xcb_disconnect(c);
        return ok;
    }
    return false;
}

inline bool have_display()
{
    return std::getenv("DISPLAY") != nullptr;
}

} // namespace mz::test
