/*
 * Starts one runtime pair. It makes the data folder and a fresh token, then starts the sidecar and
 * waits for its readiness URL. Next it starts the runtime with that URL in its environment, waits
 * for its port, and writes the connection config. Each child's output is read by a detached thread
 * that reports readiness over a one-slot channel. Any failure stops every child started so far,
 * runtime first, and returns the error text; on success the pair owns both children.
 */
#include "runtime/spawn_pair.hpp"

#include "lib/atomic_file.hpp"
#include "lib/named_thread.hpp"
#include "lib/native_log.hpp"
#include "lib/text.hpp"
#include "runtime/output_readers.hpp"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace mz::runtime {

namespace {

std::string system_error_text(int code)
{
    // Formats a code in the platform's error style, e.g. code 2 gives its strerror text followed
    // by "(os error 2)".
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Starts a detached reader thread; the pipe end is closed if the thread cannot be made.
template <typename Body> std::expected<void, std::string> start_reader(std::string name, platform::OwnedFd fd, Body body)
{
    // The descriptor is held by a shared_ptr captured in the lambda. If the thread cannot be made,
    // the lambda and the local copy both go, closing the pipe end.
    auto shared_fd = std::make_shared<platform::OwnedFd>(std::move(fd));
    auto thread = spawn_named_thread(std::move(name),
        [shared_fd, body = std::move(body)]() mutable { body(std::move(*shared_fd)); });
    if (!thread)
        return std::unexpected("failed to spawn thread: " + thread.error());
    thread->detach();
    return {};
}

// Stops the children of a failed start, one after the other (runtime first), and gives the error.
std::unexpected<std::string> stop_and_fail(std::initializer_list<platform::ChildProcess*> children, const StopTimings& stop,
    std::string error)
{
    // Children are stopped one at a time, each taking up to the grace time plus a kill.
    for (auto* child : children)
        stop_child_process(*child, stop);
    return std::unexpected(std::move(error));
}

// Waits for a child's readiness message like recv_for, looking at the cancel flag in between;
// nothing when the attempt is given up.
template <typename T> std::optional<Received<T>> wait_for_readiness(Receiver<T>& rx, const SpawnSettings& settings)
{
    auto deadline = std::chrono::steady_clock::now() + settings.readiness_timeout;
    for (;;) {
        // The cancel flag is checked before each wait, so a cancelled attempt returns within about
        // one cancel_poll.
        if (settings.cancel && settings.cancel->load())
            return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return Received<T> { RecvStatus::Timeout, std::nullopt };
        // With a cancel flag, the wait is split into cancel_poll slices; without one, it is a
        // single wait for the remaining time. Only a slice that times out loops back and
        // recomputes what is left.
        auto got = settings.cancel ? rx.recv_for(std::min(left, settings.cancel_poll)) : rx.recv_for(left);
        if (got.status != RecvStatus::Timeout)
            return got;
    }
}

} // namespace

EnvironmentEntries sidecar_environment(const std::string& token, const std::filesystem::path& data_root,
    const std::optional<std::filesystem::path>& resource_root)
{
    // The sidecar gets loopback and port 0, leaving the port choice to it. The chosen port comes
    // back in the readiness line read from its standard error.
    EnvironmentEntries env {
        { "MIRELO_ZANDIT_DESKTOP_TOKEN", token },
        { "COACH_SIDECAR_HOST", "127.0.0.1" },
        { "COACH_SIDECAR_PORT", "0" },
        { "DATA_ROOT", data_root.string() },
        { "MIRELO_ZANDIT_DESKTOP_RUNTIME_CONFIG", (data_root / "desktop-runtime.json").string() },
        { "MIRELO_ZANDIT_WATCH_PARENT_STDIN", "1" },
    };
    if (resource_root)
        env.emplace_back("MIRELO_ZANDIT_RESOURCE_ROOT", resource_root->string());
    return env;
}

EnvironmentEntries runtime_environment(const std::string& token, const std::filesystem::path& data_root, const std::string& sidecar_url,
    const std::optional<CaptureControlEndpoint>& endpoint, const std::optional<std::filesystem::path>& resource_root)
{
    // The runtime gets the same token plus the sidecar URL learned from its readiness. The
    // capture-control address and secret are added only when an endpoint is given.
    EnvironmentEntries env {
        { "MIRELO_ZANDIT_DESKTOP_TOKEN", token },
        { "MIRELO_ZANDIT_WATCH_PARENT_STDIN", "1" },
        { "DATA_ROOT", data_root.string() },
        { "VIDEO_TMP_DIR", data_root.string() },
        { "COACH_SIDECAR_URL", sidecar_url },
        { "CORS_ORIGINS", kCorsOrigins },
    };
    if (endpoint) {
        env.emplace_back("MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_ADDR", endpoint->address);
        env.emplace_back("MIRELO_ZANDIT_NATIVE_CAPTURE_CONTROL_SECRET", endpoint->secret);
    }
    if (resource_root)
        env.emplace_back("MIRELO_ZANDIT_RESOURCE_ROOT", resource_root->string());
    // These standard Python settings ask for UTF-8 I/O, matching the UTF-8 check the line reader
    // applies to its output.
    env.emplace_back("PYTHONUTF8", "1");
    env.emplace_back("PYTHONIOENCODING", "utf-8");
    return env;
}

std::string desktop_runtime_config_text(const std::string& base_url, const std::string& token)
{
    // ordered_json keeps python_base_url before python_token, and dump(2) indents by two spaces.
    nlohmann::ordered_json config;
    config["python_base_url"] = base_url;
    config["python_token"] = token;
    return config.dump(2);
}

std::optional<std::string> write_desktop_runtime_config(const std::filesystem::path& data_root, const std::string& base_url,
    const std::string& token)
{
    auto text = desktop_runtime_config_text(base_url, token);
    // Written atomically with mode 0600; the file holds the token.
    auto written = write_file_atomically(data_root / "desktop-runtime.json", text, platform::system_file_ops(), 0600);
    if (!written)
        return "failed to write desktop runtime config: " + system_error_text(written.error().code);
    return std::nullopt;
}

std::expected<std::unique_ptr<RuntimeProcessPair>, std::string> spawn_runtime_pair(const RuntimeLaunchConfig& config,
    const std::filesystem::path& data_root, const std::optional<CaptureControlEndpoint>& endpoint, const SpawnSettings& settings)
{
    std::error_code ec;
    // create_directories succeeds on an existing folder, so only a real failure stops the start.
    std::filesystem::create_directories(data_root, ec);
    if (ec)
        return std::unexpected("failed to create app data directory: " + system_error_text(ec.value()));

    auto token = random_hex_token(settings.random);
    if (!token)
        return std::unexpected("failed to create desktop token: " + token.error());
    // The token is registered with the log before either child is started.
    register_log_secret(*token);

    // The coach sidecar first: the runtime is told its address.
    platform::SpawnRequest sidecar_request {
        .program = config.sidecar_program,
        .arguments = config.sidecar_arguments,
        .working_directory = config.working_directory,
        .environment = sidecar_environment(*token, data_root, config.resource_root),
        .stdin_mode = platform::StdioMode::Pipe,
        .stdout_mode = platform::StdioMode::Null,
        .stderr_mode = platform::StdioMode::Pipe,
    };
    // The sidecar's stdout goes to null and its stdin is a pipe; stop_child_process later ends it
    // by closing that stdin.
    auto sidecar = settings.launcher.spawn(sidecar_request);
    if (!sidecar)
        return std::unexpected("failed to start Coach sidecar: " + system_error_text(sidecar.error().code));
    auto& sidecar_child = **sidecar;
    // fail stops exactly the children listed, in list order, which is why the runtime is listed
    // before the sidecar once it exists.
    auto fail = [&](std::initializer_list<platform::ChildProcess*> children, std::string error) {
        return stop_and_fail(children, settings.stop, std::move(error));
    };

    auto sidecar_stderr = sidecar_child.take_stderr();
    if (!sidecar_stderr) {
        return fail({ &sidecar_child }, "Coach sidecar stderr was unavailable");
    }
    // Capacity one: each reader sends at most one readiness value.
    auto [sidecar_tx, sidecar_rx] = make_channel<SidecarReadiness>(1);
    auto reader = start_reader("coach-sidecar-stderr", std::move(sidecar_stderr),
        [token = *token, tx = std::move(sidecar_tx)](platform::OwnedFd fd) mutable {
            sidecar_stderr_reader(std::move(fd), std::move(token), std::move(tx));
        });
    if (!reader) {
        return fail({ &sidecar_child }, reader.error());
    }

    auto sidecar_waited = wait_for_readiness(sidecar_rx, settings);
    // The receiver is closed right after the wait, whatever the result, so readiness is taken at
    // most once.
    sidecar_rx.close();
    if (!sidecar_waited)
        return fail({ &sidecar_child }, kStartAbandoned);
    auto& sidecar_ready = *sidecar_waited;
    std::string sidecar_url;
    switch (sidecar_ready.status) {
    case RecvStatus::Timeout: return fail({ &sidecar_child }, "Coach sidecar readiness timed out");
    case RecvStatus::Closed: return fail({ &sidecar_child }, "Coach sidecar readiness channel closed");
    case RecvStatus::Value:
        // A readiness value can itself be an error text, such as "Coach sidecar exited before
        // readiness", which becomes the start's error.
        if (!*sidecar_ready.value) {
            return fail({ &sidecar_child }, sidecar_ready.value->error());
        }
        // A sidecar that announced readiness but has already ended is refused rather than handed
        // to the runtime.
        if (auto exited = sidecar_child.try_wait(); exited && exited->has_value()) {
            return fail({ &sidecar_child }, "Coach sidecar exited immediately after readiness");
        }
        sidecar_url = **sidecar_ready.value;
        break;
    }

    platform::SpawnRequest runtime_request {
        .program = config.runtime_program,
        .arguments = config.runtime_arguments,
        .working_directory = config.working_directory,
        .environment = runtime_environment(*token, data_root, sidecar_url, endpoint, config.resource_root),
        .stdin_mode = platform::StdioMode::Pipe,
        .stdout_mode = platform::StdioMode::Pipe,
        .stderr_mode = platform::StdioMode::Pipe,
    };
    auto runtime = settings.launcher.spawn(runtime_request);
    if (!runtime) {
        return fail({ &sidecar_child }, "failed to start local Python runtime: " + system_error_text(runtime.error().code));
    }
    auto& runtime_child = **runtime;

    auto runtime_stdout = runtime_child.take_stdout();
    if (!runtime_stdout) {
        return fail({ &runtime_child, &sidecar_child }, "local runtime stdout was unavailable");
    }
    // A runtime without stderr is allowed; its output is just not forwarded. Both the token and
    // the capture-control secret are hidden in its lines.
    if (auto runtime_stderr = runtime_child.take_stderr()) {
        std::vector<std::string> secrets { *token };
        if (endpoint)
            secrets.push_back(endpoint->secret);
        auto forwarder = start_reader("desktop-runtime-stderr", std::move(runtime_stderr),
            [secrets = std::move(secrets)](platform::OwnedFd fd) mutable {
                runtime_stderr_forwarder(std::move(fd), std::move(secrets));
            });
        if (!forwarder) {
            return fail({ &runtime_child, &sidecar_child }, forwarder.error());
        }
    }
    auto [runtime_tx, runtime_rx] = make_channel<RuntimeReadiness>(1);
    // reader is reused here; the sidecar reader's result is no longer needed.
    reader = start_reader("desktop-runtime-stdout", std::move(runtime_stdout),
        [tx = std::move(runtime_tx)](platform::OwnedFd fd) mutable { runtime_readiness_reader(std::move(fd), std::move(tx)); });
    if (!reader) {
        return fail({ &runtime_child, &sidecar_child }, reader.error());
    }

    auto runtime_waited = wait_for_readiness(runtime_rx, settings);
    runtime_rx.close();
    if (!runtime_waited)
        return fail({ &runtime_child, &sidecar_child }, kStartAbandoned);
    auto& runtime_ready = *runtime_waited;
    std::uint16_t port = 0;
    switch (runtime_ready.status) {
    case RecvStatus::Timeout: return fail({ &runtime_child, &sidecar_child }, "local runtime readiness timed out");
    case RecvStatus::Closed: return fail({ &runtime_child, &sidecar_child }, "local runtime readiness channel closed");
    case RecvStatus::Value:
        if (!*runtime_ready.value) {
            return fail({ &runtime_child, &sidecar_child }, runtime_ready.value->error());
        }
        if (auto exited = runtime_child.try_wait(); exited && exited->has_value()) {
            return fail({ &runtime_child, &sidecar_child }, "local runtime exited immediately after readiness");
        }
        port = **runtime_ready.value;
        break;
    }

    auto pair = std::make_unique<RuntimeProcessPair>();
    pair->stop = settings.stop;
    pair->base_url = "http://127.0.0.1:" + std::to_string(port);
    pair->token = *token;
    pair->sidecar_url = std::move(sidecar_url);
    // The config is written only once both children are ready. A failed write leaves the pair
    // running and is only logged.
    if (auto warning = write_desktop_runtime_config(data_root, pair->base_url, pair->token))
        log_line("[desktop-runtime] warning: " + *warning);
    // Until these moves, the children are owned by the local results; every failure path above
    // stops them through fail before returning.
    pair->runtime = std::move(*runtime);
    pair->sidecar = std::move(*sidecar);
    return pair;
}

} // namespace mz::runtime
