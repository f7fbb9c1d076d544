#pragma once
// The coordinator's state and the helpers its parts share. Private to this folder.
#include "capture_coordinator/capture_coordinator.hpp"
#include "lib/guarded.hpp"
#include "lib/log_throttle.hpp"
#include "lib/named_thread.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>

namespace mz::capture_coordinator {

// One accepted connection as the server sees it. With every place taken, the accept loop may end it
// early, by shutting its socket down, while it waits for a line; its own thread closes the socket.
struct ConnectionSlot {
    std::chrono::steady_clock::time_point accepted;
    std::atomic<bool> authenticated { false };
    // Set while its thread has read everything that had arrived without finding a whole line, cleared
    // while a line is answered, so a connection at work or whose request is already waiting to be read
    // is never the one sent away.
    std::atomic<bool> waiting { false };
    std::atomic<bool> evicted { false };
    // When bytes last came in or an answer went out (steady clock); the least recent makes room.
    std::atomic<std::chrono::steady_clock::rep> last_active;

    explicit ConnectionSlot(int fd);
    void mark_active() { last_active.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    int fd() const { return m_socket; }
    // Ends a blocked read on the socket (no-op once the thread has closed it).
    void shut_down();
    // Closes the socket; called by the connection's own thread.
    void close();
    bool closed();

private:
    const int m_socket;
    std::mutex m_mutex;
    bool m_open = true;
};

// Close lines, at most one per reason every ten seconds with the count of the ones left out, so a
// flood of connections cannot flood the log.
class CloseLog {
public:
    void closed(const std::string& reason);

private:
    struct Entry {
        std::chrono::steady_clock::time_point last;
        std::uint64_t held_back = 0;
    };
    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

struct ControlConnection {
    JoinableThread thread;
    std::shared_ptr<ConnectionSlot> slot;
};

// The running capture-control server (control_server.cpp).
class ControlServer {
public:
    std::string secret;
    std::string address;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Guarded<std::list<ControlConnection>>> connections = std::make_shared<Guarded<std::list<ControlConnection>>>();
    std::optional<JoinableThread> accept_thread;
    std::chrono::milliseconds connection_deadline { 65000 };
};

// One KovaaK's probe: the failure text, or whether the game runs and its chosen window.
struct ProbeResult {
    bool present = false;
    std::optional<std::uint64_t> window;
    bool minimized = false; // the chosen window is iconified: it shows no content until restored
};
std::expected<ProbeResult, std::string> probe_kovaak(platform::ProcessLister& processes, platform::WindowLister& windows);
bool kovaak_window_matches(platform::ProcessLister& processes, platform::WindowLister& windows, std::uint64_t window);

class CaptureCoordinatorState : public std::enable_shared_from_this<CaptureCoordinatorState> {
public:
    std::filesystem::path data_root;
    raw_input::RawInputStateRef raw_input;
    window_capture::SharedWindowCaptureState window_capture;
    const platform::Clock* clock;
    platform::ProcessLister* processes;
    platform::WindowLister* windows;
    CoordinatorEnvironment environment;

    std::shared_ptr<std::atomic<bool>> monitor_stop = std::make_shared<std::atomic<bool>>(false);
    Guarded<records::CaptureCoordinatorStatus> status;
    Guarded<std::deque<records::CaptureStatusEvent>> status_events;
    // Monotonic nanoseconds of the monitor's timers.
    Guarded<std::optional<std::uint64_t>> finalizing_since;
    Guarded<std::optional<std::uint64_t>> raw_unhealthy_since;
    // A failure line repeated on every tick is written at most once in 30 s, with how often it recurred.
    LogThrottle start_failure_log { 30'000'000'000 };
    LogThrottle raw_enable_failure_log { 30'000'000'000 };
    Guarded<std::optional<std::uint64_t>> raw_restart_event_at;
    Guarded<std::optional<std::uint64_t>> resize_rebuilt_at;
    Guarded<std::optional<JoinableThread>> monitor_thread;
    Guarded<std::unique_ptr<ControlServer>> control_server;
    Guarded<std::optional<std::string>> control_failure;

    // Switching on/off and the monitor's decisions are serialised: each switch bumps the generation, and
    // a tick that started under an older generation publishes nothing and undoes what it started. Held
    // only for short decisions, never while a source stops, so status requests and ticks never wait.
    std::mutex decision_mutex;
    // Starting and stopping the sources, in decision order: held by a tick for its decisions and by a
    // switch-off or release across its stops. A tick never waits behind a stop: while one is pending or
    // running (stops_pending > 0) the tick skips its turn.
    std::mutex sources_mutex;
    std::atomic<int> stops_pending { 0 };
    std::atomic<std::uint64_t> generation { 0 };

    CaptureCoordinatorState(const CaptureCoordinatorState&) = delete;
    CaptureCoordinatorState() = default;
    ~CaptureCoordinatorState();
};

// Holds the sources for a switch-off or release; ticks skip their turn meanwhile.
class StopSources {
public:
    explicit StopSources(CaptureCoordinatorState& state);
    ~StopSources();
    StopSources(const StopSources&) = delete;
    StopSources& operator=(const StopSources&) = delete;

private:
    CaptureCoordinatorState& m_state;
    std::unique_lock<std::mutex> m_lock;
};

// Appends one event to the ring (trimmed to 64 from the front); dropped when the ring is broken.
void append_status_event(CaptureCoordinatorState& state, records::CaptureStatusEvent event);

// Writes capture-enabled.json; failures are only logged.
void persist_capture_enabled(const std::filesystem::path& data_root, bool enabled);

// "[prefix]…" to standard error and the native log.
void coordinator_log(const std::string& line);

// Saturating elapsed whole seconds between two monotonic readings.
inline std::uint64_t elapsed_seconds(std::uint64_t since, std::uint64_t now)
{
    return now > since ? (now - since) / 1'000'000'000u : 0;
}

// The control server (control_server.cpp).
std::expected<std::unique_ptr<ControlServer>, std::string> start_capture_control(std::weak_ptr<CaptureCoordinatorState> coordinator,
    const CoordinatorEnvironment& environment);
void stop_capture_control(ControlServer& server);
CaptureControlEndpoint control_server_endpoint(const ControlServer& server);

// The protocol on one connection (control_protocol.cpp). Owns and closes `fd`.
struct ConnectionContext {
    std::string secret;
    std::weak_ptr<CaptureCoordinatorState> coordinator;
    std::shared_ptr<std::atomic<bool>> stop;
    std::chrono::milliseconds read_timeout;
    std::chrono::milliseconds first_line_budget;
    std::chrono::milliseconds line_deadline;
    std::chrono::milliseconds idle_limit;
    std::shared_ptr<CloseLog> close_log = std::make_shared<CloseLog>();
};
// Runs the conversation on the slot's socket and closes it.
void handle_control_connection(ConnectionSlot& slot, const ConnectionContext& context);

// The monitor (monitor.cpp).
void capture_monitor_tick(CaptureCoordinatorState& state);

} // namespace mz::capture_coordinator
