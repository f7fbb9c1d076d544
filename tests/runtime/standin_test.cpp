// The supervision against the stand-in companion programs (tests/standins/companion.py): real children,
// real pipes, real process groups.
#include "runtime/runtime.hpp"
#include "runtime/spawn_pair.hpp"

#include "platform/random/random.hpp"

#include "fakes/temp_dir.hpp"
#include "log_capture.hpp"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace mz;
using namespace mz::runtime;
using namespace std::chrono_literals;

namespace {

// Passed as the capture control secret and later searched for in the log to prove it was redacted.
const std::string kSecret(64, 'e');

using test_support::read_file;

// Polls every 5 ms and returns false once the deadline passes, so callers can ASSERT on it; the
// generous default covers slow interpreter starts.
template <typename F> bool wait_for(F condition, std::chrono::milliseconds timeout = 15s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Running and not a zombie.
bool alive(int pid)
{
    // Treats a stat file that reads as empty as a process that is gone.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return false;
    // The state letter is searched for after the last ')' because the command name in parentheses
    // may itself contain spaces or parentheses.
    auto close = stat.rfind(')');
    // The state sits two characters after ") ". Z marks a zombie and X a dead process; both count
    // as not alive.
    char state = close + 2 < stat.size() ? stat[close + 2] : 'X';
    return state != 'Z' && state != 'X';
}

// The status line of GET <path> on 127.0.0.1:<port>.
std::string http_status(int port, const std::string& path)
{
    // HTTP/1.0, so the server closes after one reply. One read of up to 512 bytes is enough for
    // the status line.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        (void)::write(fd, request.data(), request.size());
        char buf[512];
        auto n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            out.assign(buf, std::size_t(n));
    }
    ::close(fd);
    // Empty if the connect failed or nothing was read; otherwise the text up to the first CRLF, or
    // all of it when there is none.
    return out.substr(0, out.find("\r\n"));
}

int port_of(const std::string& url)
{
    return std::stoi(url.substr(url.rfind(':') + 1));
}

class StandinTest : public ::testing::Test {
protected:
    // Builds a packaged resource tree in the temp dir before resolving the layout, since resolving
    // checks what exists. The record directory variable tells each started companion where to
    // write its JSON record.
    void SetUp() override
    {
        std::filesystem::create_directories(m_records);
        auto root = m_dir / "res" / "runtime";
        std::filesystem::create_directories(root / "mirelo-zandit-runtime");
        std::filesystem::create_directories(root / "knowledge");
        std::ofstream(root / "coach-system.md") << "coach\n";
        write_launcher(root / "mirelo-zandit-runtime" / "mirelo-zandit-runtime", "runtime");
        write_launcher(root / "coach-sidecar", "sidecar");
        ::setenv("MZ_STANDIN_RECORD_DIR", m_records.c_str(), 1);
        m_config = resolve_packaged_runtime_layout(m_dir / "res");
    }

    // Clears every mode variable so a mode set by one test does not carry into the next test in
    // the same process.
    void TearDown() override
    {
        for (const char* name : { "MZ_STANDIN_MODE", "MZ_STANDIN_RUNTIME_MODE", "MZ_STANDIN_SIDECAR_MODE",
                 "MZ_STANDIN_EXIT_AFTER_MS", "MZ_STANDIN_ONCE_MARKER", "MZ_STANDIN_RECORD_DIR" })
            ::unsetenv(name);
    }

    // exec replaces the shell, so the pid the companion records is the child the supervisor
    // started; that makes the pgid==pid check meaningful.
    static void write_launcher(const std::filesystem::path& path, const std::string& role)
    {
        // The pyenv shim, if any, costs seconds per start; the system interpreter does not.
        std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        // The MZ_SOURCE_DIR environment variable overrides the compile-time fallback path.
        std::string companion = std::string(std::getenv("MZ_SOURCE_DIR") ? std::getenv("MZ_SOURCE_DIR") : MZ_SOURCE_DIR_FALLBACK)
            + "/tests/standins/companion.py";
        std::ofstream(path) << "#!/bin/sh\nexec " << python << " " << companion << " --role " << role << " \"$@\"\n";
        // Sets the permissions to owner read, write and execute only, which makes the script
        // runnable.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    // Short pauses, periods and stop grace keep restarts fast. Only the timings are set; the other
    // members keep their defaults.
    RuntimeEnvironment environment(std::chrono::milliseconds readiness = 10s)
    {
        RuntimeTimings timings;
        timings.readiness_timeout = readiness;
        timings.restart_pause = 20ms;
        timings.monitor_period = 20ms;
        timings.stop_grace = 300ms;
        return RuntimeEnvironment { .timings = timings };
    }

    SpawnSettings spawn_settings(std::chrono::milliseconds readiness)
    {
        return SpawnSettings { platform::system_process_launcher(), platform::system_random(), readiness, StopTimings { 300ms, 20ms } };
    }

    // Every start recorded by the stand-ins so far.
    std::vector<nlohmann::json> records() const
    {
        // One record per started companion. Directory order is unspecified, so callers must not
        // rely on the order of the result.
        std::vector<nlohmann::json> out;
        for (const auto& entry : std::filesystem::directory_iterator(m_records)) {
            if (entry.path().extension() == ".json")
                out.push_back(nlohmann::json::parse(read_file(entry.path())));
        }
        return out;
    }

    // Process ids of every recorded stand-in and grandchild.
    std::vector<int> recorded_pids() const
    {
        std::vector<int> out;
        for (const auto& r : records()) {
            out.push_back(r["pid"].get<int>());
            // grandchild_pid is checked only when it is a number, since some modes record none.
            if (r["grandchild_pid"].is_number())
                out.push_back(r["grandchild_pid"].get<int>());
        }
        return out;
    }

    // Stopping and process exit are not instantaneous, so the records are re-read and every pid is
    // rechecked for up to 3 s.
    bool none_alive() const
    {
        return wait_for(
            [&] {
                for (int pid : recorded_pids())
                    if (alive(pid))
                        return false;
                return true;
            },
            3s);
    }

    std::string log_text() const { return m_log.text(); }

    test_support::LogCapture m_log;
    fakes::TempDir m_dir;
    // Initialised from m_dir, which is declared above it and so is constructed first.
    std::filesystem::path m_records = m_dir / "records";
    // Filled in SetUp once the tree exists.
    RuntimeLaunchConfig m_config;
};

} // namespace

TEST_F(StandinTest, ANormalStartServesBothProgramsAndShutdownEndsEveryProcess)
{
    struct Case {
        const char* mode;
    } cases[] = { { "normal" }, { "grandchild" }, { "ignore_stdin" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ::setenv("MZ_STANDIN_MODE", c.mode, 1);
        // Records from the previous mode are removed so that each case counts exactly its own two
        // starts.
        for (const auto& entry : std::filesystem::directory_iterator(m_records))
            std::filesystem::remove(entry.path());
        auto state = start_runtime_supervisor(m_config, m_dir / "data", CaptureControlEndpoint { "127.0.0.1:5555", kSecret },
            environment());
        // The supervisor starts the pair on its own threads; the connection appears only once both
        // are ready.
        ASSERT_TRUE(wait_for([&] { return desktop_runtime_connection(state).has_value(); }));
        auto connection = *desktop_runtime_connection(state);

        // The exact JSON shape, with a token of 64 lowercase hex digits.
        std::regex shape(R"(\{"baseUrl":"http://127\.0\.0\.1:\d+","token":"[0-9a-f]{64}","sidecarUrl":"http://127\.0\.0\.1:\d+"\})");
        EXPECT_TRUE(std::regex_match(desktop_runtime_connection_json(connection), shape));
        EXPECT_EQ(http_status(port_of(connection.base_url), "/health"), "HTTP/1.1 200 OK");
        EXPECT_EQ(http_status(port_of(connection.sidecar_url), "/health"), "HTTP/1.1 200 OK");
        // The runtime config file must carry the same token the connection reports.
        auto config = nlohmann::json::parse(read_file(m_dir / "data" / "desktop-runtime.json"));
        EXPECT_EQ(config["python_token"], connection.token);

        auto started = records();
        // One sidecar and one runtime; in grandchild mode the grandchild does not write a record
        // of its own.
        ASSERT_EQ(started.size(), 2u);
        for (const auto& r : started) {
            EXPECT_EQ(r["env"]["MIRELO_ZANDIT_DESKTOP_TOKEN"], connection.token);
            EXPECT_EQ(r["pgid"], r["pid"]); // a process group of its own
            EXPECT_EQ(r["cwd"], (m_dir / "res" / "runtime").string());
            if (r["role"] == "runtime") {
                EXPECT_EQ(r["env"]["COACH_SIDECAR_URL"], connection.sidecar_url);
                EXPECT_EQ(r["env"]["MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET"], kSecret);
            }
        }

        // Shutting down must also end any grandchild, which the process-group check above makes
        // reachable.
        shutdown_runtime(state);
        EXPECT_TRUE(runtime_shutting_down(state));
        EXPECT_TRUE(none_alive());
        // A second shutdown must be harmless, and afterwards the connection reports
        // "runtime.starting".
        shutdown_runtime(state);
        EXPECT_EQ(desktop_runtime_connection(state).error(), "runtime.starting");
    }
}

// The sidecar is started first, so when it fails the runtime mode never matters. A sidecar line
// that is malformed is only forwarded, so that case ends in a time-out; the short limit keeps it
// quick.
TEST_F(StandinTest, EachFailedStartGivesItsTextAndLeavesNoChild)
{
    struct Case {
        const char* sidecar_mode;
        const char* runtime_mode;
        std::string expected;
        std::chrono::milliseconds readiness = 10s;
    } cases[] = {
        { "exit_before_ready", "normal", "Coach sidecar exited before readiness" },
        { "invalid_utf8", "normal", "Coach sidecar exited before readiness" },
        { "never_ready", "normal", "Coach sidecar readiness timed out", 800ms },
        { "malformed_message", "normal", "Coach sidecar readiness timed out", 800ms },
        { "exit_after_ready", "normal", "Coach sidecar exited immediately after readiness" },
        { "normal", "exit_before_ready", "local runtime exited before readiness" },
        // The sidecar, a Python start, must be ready within the same limit even on a loaded machine.
        { "normal", "never_ready", "local runtime readiness timed out", 5s },
        { "normal", "malformed_json", "local runtime emitted malformed readiness JSON" },
        { "normal", "malformed_message", "local runtime emitted malformed readiness message" },
        { "normal", "invalid_utf8", "failed to read runtime readiness: stream did not contain valid UTF-8" },
        { "normal", "exit_after_ready", "local runtime exited immediately after readiness" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ::setenv("MZ_STANDIN_SIDECAR_MODE", c.sidecar_mode, 1);
        ::setenv("MZ_STANDIN_RUNTIME_MODE", c.runtime_mode, 1);
        // Calls the spawner directly, without the supervisor's retries and without a control
        // endpoint.
        auto result = spawn_runtime_pair(m_config, m_dir / "data", std::nullopt, spawn_settings(c.readiness));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.expected);
        // A failed start must leave no child behind, including a sidecar already started when the
        // runtime failed.
        EXPECT_TRUE(none_alive());
    }

    ::unsetenv("MZ_STANDIN_SIDECAR_MODE");
    ::unsetenv("MZ_STANDIN_RUNTIME_MODE");
    // The runtime program is missing, so the sidecar may start but the runtime launch fails with
    // the OS error text.
    auto missing = m_config;
    missing.runtime_program = m_dir / "nowhere";
    auto result = spawn_runtime_pair(missing, m_dir / "data", std::nullopt, spawn_settings(10s));
    EXPECT_EQ(result.error(), "failed to start local Python runtime: No such file or directory (os error 2)");
    EXPECT_TRUE(none_alive());
}

// Each runtime exits before readiness, so all three attempts fail and the supervisor gives up.
TEST_F(StandinTest, ThreeFailedStartsMakeTheRuntimeUnavailable)
{
    ::setenv("MZ_STANDIN_RUNTIME_MODE", "exit_before_ready", 1);
    auto state = start_runtime_supervisor(m_config, m_dir / "data", std::nullopt, environment());
    ASSERT_TRUE(wait_for([&] { return desktop_runtime_connection(state).error() == "runtime.failed"; }));
    const std::string reason = "runtime startup; restart attempt 1 failed: local runtime exited before readiness"
                               "; restart attempt 2 failed: local runtime exited before readiness"
                               "; restart attempt 3 failed: local runtime exited before readiness";
    // The terminal log line gives the start reason followed by each attempt's failure, in order.
    EXPECT_NE(log_text().find("[desktop-runtime] terminal: " + reason + "\n"), std::string::npos);
    EXPECT_EQ(records().size(), 3u); // three sidecars; each runtime ended before it could record itself
    EXPECT_TRUE(none_alive());
    shutdown_runtime(state);
}

// The runtime exits 300 ms after starting; the marker path is handed to the companion, and the
// test expects the second pair to stay up.
TEST_F(StandinTest, AChildThatDiesIsRestartedWithANewToken)
{
    ::setenv("MZ_STANDIN_RUNTIME_MODE", "exit_after_ms", 1);
    ::setenv("MZ_STANDIN_EXIT_AFTER_MS", "300", 1);
    ::setenv("MZ_STANDIN_ONCE_MARKER", (m_dir / "died").c_str(), 1);
    auto state = start_runtime_supervisor(m_config, m_dir / "data", std::nullopt, environment());
    ASSERT_TRUE(wait_for([&] { return desktop_runtime_connection(state).has_value(); }));
    auto first = *desktop_runtime_connection(state);
    // Each restart issues a new token, so a changed token shows that a new pair is serving.
    ASSERT_TRUE(wait_for([&] {
        auto now = desktop_runtime_connection(state);
        return now && now->token != first.token;
    }));
    auto second = *desktop_runtime_connection(state);
    EXPECT_EQ(http_status(port_of(second.base_url), "/health"), "HTTP/1.1 200 OK");
    // The config file is rewritten with the new token.
    EXPECT_NE(read_file(m_dir / "data" / "desktop-runtime.json").find(second.token), std::string::npos);
    int alive_count = 0;
    for (int pid : recorded_pids())
        alive_count += alive(pid) ? 1 : 0;
    EXPECT_EQ(alive_count, 2); // the first pair's sidecar was stopped with its runtime
    shutdown_runtime(state);
    EXPECT_TRUE(none_alive());
}

// In these modes the runtime prints lines holding the token and the secret, and the sidecar prints
// near-miss readiness lines.
TEST_F(StandinTest, ForwardedLinesHideTheTokenAndTheControlSecret)
{
    ::setenv("MZ_STANDIN_MODE", "secrets", 1);
    ::setenv("MZ_STANDIN_SIDECAR_MODE", "noise", 1);
    auto state = start_runtime_supervisor(m_config, m_dir / "data", CaptureControlEndpoint { "127.0.0.1:5555", kSecret },
        environment());
    ASSERT_TRUE(wait_for([&] { return desktop_runtime_connection(state).has_value(); }));
    auto connection = *desktop_runtime_connection(state);
    // Shutdown waits until the empty runtime line has been forwarded, so the lines before it have
    // been logged when the checks below run.
    ASSERT_TRUE(wait_for([&] { return log_text().find("[desktop-runtime] \n") != std::string::npos; }));
    shutdown_runtime(state);

    auto log = log_text();
    EXPECT_NE(log.find("[desktop-runtime] token=[REDACTED] again=[REDACTED] control=[REDACTED]\n"), std::string::npos);
    EXPECT_NE(log.find("[desktop-runtime] crlf line\n"), std::string::npos);
    // Only one carriage return is trimmed, so one remains before the log's newline.
    EXPECT_NE(log.find("[desktop-runtime] two carriage returns\r\n"), std::string::npos);
    // Forwarding stops at the first invalid line.
    EXPECT_EQ(log.find("after the bad line"), std::string::npos);
    EXPECT_EQ(log.find(connection.token), std::string::npos);
    EXPECT_EQ(log.find(kSecret), std::string::npos);
    // The sidecar's near-miss lines are forwarded; its real readiness line (with leading zeros) is not.
    EXPECT_NE(log.find("[coach-sidecar] coach sidecar listening on http://127.0.0.1:65536\n"), std::string::npos);
    EXPECT_EQ(log.find("http://127.0.0.1:000"), std::string::npos);
    // The sidecar URL sent on carries the port without leading zeros.
    EXPECT_EQ(connection.sidecar_url.find(":0"), std::string::npos);
}

// Removes two packaged items and resolves again to see what gets logged.
TEST_F(StandinTest, MissingPackagedItemsAreLogged)
{
    std::filesystem::remove_all(m_dir / "res" / "runtime" / "knowledge");
    std::filesystem::remove(m_dir / "res" / "runtime" / "coach-sidecar");
    // Resolving again after the removals logs what is now missing.
    resolve_packaged_runtime_layout(m_dir / "res");
    auto log = log_text();
    EXPECT_NE(log.find("[desktop-runtime] packaged Coach runtime is missing: " + (m_dir / "res/runtime/coach-sidecar").string()
                  + " —— 继续启动，由后台拉起失败接管\n"),
        std::string::npos);
    EXPECT_NE(log.find("[desktop-runtime] packaged knowledge is missing: "), std::string::npos);
    // The runtime program is still present, so nothing is logged about it.
    EXPECT_EQ(log.find("packaged backend runtime"), std::string::npos);
}
