/*
 * Builds a capture coordinator over scripted processes, windows, raw input and window capture, all
 * sharing one settable clock and a temporary directory. It also provides ControlClient, a blocking
 * line client for the control socket. The constructor builds the raw-input state, then the capture
 * state, then the coordinator that takes both, and the destructor takes them down starting with
 * the coordinator. Tests set the scene with game(), advance the monitor with tick() and read
 * status(); because the tick period is a day, only these calls and the first tick after switching
 * on move the monitor.
 */
#pragma once
// A coordinator on fakes: the game's process and windows, raw input and window capture all scripted;
// the monitor is driven tick by tick on a fake clock.
#include "capture_coordinator/capture_coordinator.hpp"

#include "fakes/capture_fake.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/faulty_file_ops.hpp"
#include "fakes/processes_fake.hpp"
#include "fakes/raw_input_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/window_probe_fake.hpp"
#include "window_capture/fake_encoder.hpp"

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace mz::capture_coordinator::testing {

using namespace std::chrono_literals;

inline constexpr const char* kGame = "FPSAimTrainer-Win64-Shipping.exe";
inline constexpr std::uint64_t kGameWindow = 0x4200007;

// Members are destroyed in reverse order after the destructor body runs, so the directory, clock
// and scripted services outlive the states that hold pointers to them.
struct CoordinatorFixture {
    fakes::TempDir dir;
    fakes::FakeClock clock;
    fakes::FakeProcessLister processes;
    fakes::FakeWindowLister windows;
    fakes::FakeRawInputBackend raw_backend;
    fakes::FaultyFileOps ops;
    fakes::FakeCapturePlatform capture_platform;
    // The lambda captures the script by value, so the script stays alive for every encoder that
    // select_encoder makes.
    std::shared_ptr<window_capture::testing::FakeEncoderScript> script = std::make_shared<window_capture::testing::FakeEncoderScript>();
    raw_input::RawInputStateRef raw;
    window_capture::SharedWindowCaptureState capture;
    SharedCoordinator coordinator;

    explicit CoordinatorFixture(std::string bind_host = "127.0.0.1", const std::function<void(CoordinatorEnvironment&)>& adjust = {})
    {
        // A fixed start time makes every timestamp the tests see repeatable.
        clock.set_utc_ms(1'700'000'000'000);
        raw_input::RawInputEnvironment raw_env;
        raw_env.clock = &clock;
        raw_env.backend = &raw_backend;
        raw_env.processes = &processes;
        raw_env.file_ops = &ops;
        raw_env.startup_wait = 3000ms;
        raw_env.join_deadline = 3000ms;
        raw_env.snapshot_wait = 3000ms;
        raw = raw_input::new_raw_input_state(dir / "raw-input" / "buffer.bin", raw_env);

        window_capture::CaptureServices services;
        services.platform = &capture_platform;
        services.clock = &clock;
        // The environment lookup returns nothing for any name, so no environment variable can
        // change capture behaviour.
        services.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        services.select_encoder = [s = script](const window_capture::EncoderSelectArgs& args)
            -> std::expected<std::unique_ptr<window_capture::CaptureEncoder>, window_capture::EncoderError> {
            return std::make_unique<window_capture::testing::FakeEncoder>(s, args.telemetry);
        };
        services.startup_wait = 5s;
        services.startup_join = 5s;
        services.stop_join = 10s;
        services.frame_wait = 5ms;
        services.idle_wait = 1ms;
        capture = window_capture::make_shared_window_capture_state(*window_capture::new_window_capture_state(32, services));

        CoordinatorEnvironment env;
        env.clock = &clock;
        env.processes = &processes;
        env.windows = &windows;
        env.tick_period = 24h; // the tests tick by hand
        env.read_timeout = 200ms;
        env.connection_deadline = 2s;
        env.bind_host = std::move(bind_host);
        // adjust runs after the defaults are set, so a test can override any of them, as
        // ControlTimeLimits does.
        if (adjust)
            adjust(env);
        coordinator = create_capture_coordinator(dir.path(), raw, capture, env);
    }
    ~CoordinatorFixture()
    {
        // The coordinator is shut down before raw input is turned off and window capture is
        // stopped.
        shutdown_capture_coordinator(*coordinator);
        (void)raw_input::set_raw_input_enabled(*raw, false);
        if (auto locked = capture->lock())
            window_capture::stop_window_capture(**locked);
    }

    void game(bool running, bool window_visible = true)
    {
        processes.set_running(kGame, running);
        if (running)
            windows.set_windows({ { kGameWindow, window_visible, false, 4242 } });
        else
            windows.set_windows({});
    }
    void tick() { capture_monitor_tick_for_test(*coordinator); }
    // Switching on starts the monitor thread, whose first tick runs at once (later ones wait a day):
    // set the scene first, then wait for the phase that tick publishes, before ticking by hand.
    bool enable_and_wait_for(records::CapturePhase phase)
    {
        if (!set_capture_enabled(*coordinator, true))
            return false;
        // Polls every 5 ms for up to 2000 rounds, about 10 s, then reports whether the phase was
        // reached.
        for (int i = 0; i < 2000 && capture_coordinator_status(*coordinator).phase != phase; ++i)
            std::this_thread::sleep_for(5ms);
        return capture_coordinator_status(*coordinator).phase == phase;
    }
    records::CaptureCoordinatorStatus status() { return capture_coordinator_status(*coordinator); }
};

// A blocking client of the control protocol.
class ControlClient {
public:
    explicit ControlClient(const std::string& address)
    {
        auto colon = address.rfind(':');
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(std::stoi(address.substr(colon + 1))));
        ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        // A 10 s receive time-out means a server that goes silent makes read_line return what it
        // has, instead of blocking forever.
        timeval timeout { 10, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~ControlClient() { ::close(m_fd); }
    void send_raw(const std::string& bytes) { (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // One answer line without its line feed; empty when the server closed.
    std::string read_line()
    {
        std::string line;
        char c;
        // Reads one byte at a time, so nothing past the line feed is consumed and the next line
        // stays for the next call; a close or a time-out returns the partial line.
        while (::recv(m_fd, &c, 1, 0) == 1) {
            if (c == '\n')
                return line;
            line += c;
        }
        return line;
    }
    std::string ask(const std::string& request)
    {
        send_raw(request + "\n");
        return read_line();
    }
    // True when the server closed the connection.
    bool closed()
    {
        char c;
        // recv returns 0 only on an orderly close; a byte, a time-out or an error gives false, and
        // an arriving byte is consumed.
        return ::recv(m_fd, &c, 1, 0) == 0;
    }
    bool connected = false;

private:
    int m_fd = -1;
};

} // namespace mz::capture_coordinator::testing
