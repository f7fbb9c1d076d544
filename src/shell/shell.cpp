/*
 * Runs the desktop shell. Shell::run cleans up orphaned web views, builds the application context
 * on a large-stack thread, fills the plugin context and the window options, and hands a set of
 * hooks to run_desktop, which calls them back. The setup hook resolves the data root and the log,
 * registers the link scheme, and creates the managed states in dependency order before publishing
 * them into ManagedStates. From then on, LiveCommandBodies answers desktop commands from those
 * states. The close and destroy hooks share one stop sequence, restart reuses it before execv, and
 * a shared alive flag lets detached threads notice the shutdown.
 */
#include "shell/shell.hpp"

#include "app_config/app_config.hpp"
#include "app_config/asset_server.hpp"
#include "capture_coordinator/capture_coordinator.hpp"
#include "deep_link/deep_link.hpp"
#include "lib/named_thread.hpp"
#include "lib/native_log.hpp"
#include "platform/thread/thread.hpp"
#include "media_protocol/media_protocol.hpp"
#include "platform/desktop/desktop.hpp"
#include "raw_input/raw_input.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_bodies.hpp"
#include "shell/deep_link_registration.hpp"
#include "shell/plugins.hpp"
#include "shell/test_hooks.hpp"
#include "shell/update_install.hpp"
#include "shell/update_service.hpp"
#include "storage/storage.hpp"
#include "webview_cleanup/webview_cleanup.hpp"
#include "window_capture/window_capture.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

namespace mz::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScheme = "mirelozandit";

class Shell {
public:
    Shell(int argc, char** argv, RunSettings settings)
        : m_argc(argc)
        , m_argv(argv)
        , m_settings(std::move(settings))
    {
    }

    int run()
    {
        // 1. Orphan clean-up comes before anything else, also for a second launch.
        m_cleanup_count = webview_cleanup::cleanup_orphaned_webviews();
        // 2. The media root cell, empty until the setup fills it.
        m_media_root = media_protocol::new_managed_media_root();

        // 5. The application context, built on its own thread with an 8 MiB stack.
        std::optional<app_config::ApplicationContext> context;
        // The stack size 0x800000 is 8 MiB. The lambda captures context by reference, which is why
        // the thread is joined before context is read.
        auto builder = spawn_named_thread("mirelo-zandit-generated-context", [&] { context = app_config::generate_context(); }, 0x800000);
        if (!builder) {
            std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", builder.error().c_str());
            return 101;
        }
        builder->join();
        if (builder->panicked() || !context) {
            std::fputs("the generated context panicked during creation\n", stderr);
            return 101;
        }
        m_context = std::move(*context);
        // A version from the run settings replaces the generated one, and its numbers are parsed
        // into the package fields so that both stay in step.
        if (m_settings.version) {
            m_context.version = *m_settings.version;
            app_config::parse_version(m_context.version, m_context.package.major, m_context.package.minor, m_context.package.patch);
        }

        m_plugins.version = m_context.version;
        m_plugins.product_name = m_context.product_name;
        m_plugins.identifier = m_context.identifier;
        // Starting at 1 skips the program path. Every argument with the scheme prefix is kept, in
        // command-line order.
        for (int i = 1; i < m_argc; ++i)
            if (std::string_view(m_argv[i]).starts_with("mirelozandit:"))
                m_plugins.current_links.push_back(m_argv[i]);
        m_plugins.restart = [this] { restart_program(); };

        desktop::RunOptions options;
        options.application_id = m_context.identifier;
        options.window.title = m_context.window.title;
        options.window.width = m_context.window.width;
        options.window.height = m_context.window.height;
        options.window.min_width = m_context.window.min_width;
        options.window.min_height = m_context.window.min_height;
        options.window.decorations = m_context.window.decorations;
        options.window.transparent = m_context.window.transparent;
        options.icon_rgba = m_context.default_icon_rgba;
        options.argc = m_argc;
        options.argv = m_argv;
        // Whether the web view allows automation is decided once, here, before the desktop starts.
        options.allow_automation = automation_requested();

        desktop::Hooks hooks;
        hooks.setup = [this](desktop::Desktop& d) { return setup_app(d); };
        hooks.second_instance = [this](desktop::Desktop& d, std::vector<std::string> args, std::string cwd) {
            on_second_instance(d, std::move(args), std::move(cwd));
        };
        hooks.close_requested = [this](desktop::Desktop& d) {
            // The window is hidden first, so it disappears at once while the slower stop sequence
            // runs.
            d.hide_main();
            stop_sequence();
        };
        hooks.destroyed = [this](desktop::Desktop&) { stop_sequence(); };
        hooks.page = [](std::string_view path) {
            auto r = app_config::serve_asset(path);
            return desktop::PageResponse { r.status, r.content_type, r.policy, std::move(r.body) };
        };
        // The hook captures the root cell itself rather than this; setup fills the same cell
        // later.
        hooks.media = [cell = m_media_root](const desktop::MediaHttpRequest& request) {
            auto r = media_protocol::serve_managed_video(*cell, { request.method, request.path, request.range });
            desktop::MediaHttpResponse out { r.status, std::move(r.headers), std::move(r.body) };
            if (r.file) {
                out.file_offset = r.file->offset();
                out.file_length = r.file->length();
                out.file_fd = r.file->release();
            }
            return out;
        };
        hooks.call = [this](desktop::Desktop& d, std::string message, desktop::CallResponder reply) {
            route_call(
                d, m_plugins, message,
                [this](std::string_view name, std::optional<std::string_view> args) -> std::optional<desktop::CallAnswer> {
                    // Until setup creates the bodies, every desktop command is answered with the
                    // error "state not managed" instead of being dispatched.
                    if (!m_bodies)
                        return desktop::CallAnswer { false, "\"state not managed\"" };
                    auto answer = dispatch_command(CommandCall { name, args }, *m_bodies);
                    if (!answer)
                        return std::nullopt;
                    return desktop::CallAnswer { answer->ok, std::move(answer->json) };
                },
                std::move(reply));
        };
        return desktop::run_desktop(std::move(options), std::move(hooks));
    }

private:
    // Returns an error text to abort startup, or nothing on success. The numbered steps mark the
    // setup order.
    std::optional<std::string> setup_app(desktop::Desktop& d)
    {
        m_desktop = &d;
        // 1-3. The data root and the native log.
        auto default_root = storage::default_data_root();
        // The returned state is dereferenced unchecked, and its effective root, not the default
        // root, becomes the data root.
        auto storage_state = storage::resolve_storage_location(default_root.root);
        m_data_root = storage_state->effective_root;
        // The log is started before any append_native_log below, so those lines land in it.
        init_native_log(m_data_root / "logs");
        // 4-5.
        if (default_root.fallback_reason)
            append_native_log("data-root: default app data dir resolution failed: " + *default_root.fallback_reason
                + " —— session runs on the fallback root; see storage settings");
        if (m_cleanup_count > 0)
            append_native_log("webview-cleanup: killed " + std::to_string(m_cleanup_count) + " orphaned msedgewebview2 process(es)");
        // 6.
        storage::resume_storage_migration(storage_state);
        // 7. Deep links.
        register_scheme();
        if (!m_plugins.current_links.empty())
            deep_link::log_deep_links("cold-start", m_plugins.current_links);
        // 8.
        if (auto stored = media_protocol::set_managed_media_root(*m_media_root, m_data_root); !stored)
            return stored.error();
        // 9-10.
        auto raw_input_state = raw_input::new_raw_input_state(m_data_root / "raw-input" / "buffer.bin");
        auto window_capture_state = window_capture::new_window_capture_state(32);
        if (!window_capture_state)
            return window_capture_state.error();
        auto shared_capture = window_capture::make_shared_window_capture_state(std::move(*window_capture_state));
        // 11-12.
        auto coordinator = capture_coordinator::create_capture_coordinator(m_data_root, raw_input_state, shared_capture);
        capture_coordinator::restore_capture_enabled(coordinator);
        // 13-15.
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/self/exe", ec);
        fs::path resource_dir;
        // A failed /proc/self/exe lookup leaves resource_dir empty. The runtime layout is still
        // resolved from it, but the install clean-up and the restart path are skipped.
        if (ec)
            append_native_log("desktop-runtime: resource dir resolution failed: " + ec.message()
                + " —— continuing with placeholder layout, background spawn failure takes over");
        else
            resource_dir = exe.parent_path();
        auto layout = runtime::resolve_packaged_runtime_layout(resource_dir);
        std::optional<runtime::CaptureControlEndpoint> endpoint;
        if (auto control = capture_coordinator::capture_control_endpoint(*coordinator); control)
            endpoint = runtime::CaptureControlEndpoint { control->address, control->secret };
        else
            append_native_log("capture: control channel unavailable: " + control.error());
        // 16. The runtime supervision, registered at once.
        m_states.runtime = runtime::start_runtime_supervisor(std::move(layout), m_data_root, endpoint);
        // 17. Raw input at once when asked for by the environment.
        const char* raw = std::getenv("MIRELO_ZANDIT_RAW_INPUT_ENABLED");
        // Only the exact strings 1, yes and true turn raw input on; any other value, such as TRUE
        // or 0, leaves it off.
        if (raw && (std::strcmp(raw, "1") == 0 || std::strcmp(raw, "yes") == 0 || std::strcmp(raw, "true") == 0)) {
            if (auto started = raw_input::set_raw_input_enabled(*raw_input_state, true); !started) {
                // The companion programs are already running: stop them before the process ends.
                runtime::shutdown_runtime(m_states.runtime);
                // Aborting here comes after the runtime supervisor started at step 16 has been
                // shut down.
                return started.error();
            }
        }
        // 18. The other managed states.
        m_states.raw_input = raw_input_state;
        m_states.window_capture = shared_capture;
        m_states.coordinator = coordinator;
        m_states.storage = storage_state;
        // The bodies are created last, so commands answer "state not managed" until every state is
        // in place.
        m_bodies = std::make_unique<LiveCommandBodies>(m_states);
        // The executable's path as started: after an update swapped the folders, /proc/self/exe names
        // the previous folder, while this path names the new program.
        if (!resource_dir.empty()) {
            // m_executable stays empty when resource_dir is empty, and restart then stops the
            // program without starting it again.
            m_executable = exe;
            remove_previous_install(resource_dir);
        }
        // A feed from the run settings overrides the configured one.
        m_updates = std::make_unique<UpdateService>(d, m_context.version, resource_dir,
            m_settings.update_feed.value_or(UpdateFeed::configured()));
        m_updates->remove_left_workspaces();
        // The updater hook is set only here, so updater calls made before setup end in the
        // not-available error.
        m_plugins.updater = [this](std::string command, const nlohmann::json& args, desktop::CallResponder reply) {
            m_updates->handle(std::move(command), args, std::move(reply));
        };
        // 19. Rounded corners: the window is transparent and the page draws its own rounded frame.
        // 20. The reveal watchdog.
        start_watchdog(d);
        return std::nullopt;
    }

    void register_scheme()
    {
        auto registration = deep_link_registration_for_this_program();
        // The registration is written only when the check says it is missing. A failed check is
        // logged, and nothing is written.
        auto registered = deep_link_is_registered(registration);
        if (!registered) {
            append_native_log("deep-link: is_registered " + std::string(kScheme) + " failed: " + registered.error());
            return;
        }
        if (*registered)
            return;
        if (auto done = register_deep_link(registration); done)
            append_native_log("deep-link: registered " + std::string(kScheme));
        else
            append_native_log("deep-link: register " + std::string(kScheme) + " failed: " + done.error());
    }

    void start_watchdog(desktop::Desktop& d)
    {
        // Copies of the runtime handle and the alive flag are taken, so the detached thread never
        // touches this Shell.
        auto runtime_state = m_states.runtime;
        auto* desktop = &d;
        auto alive = m_alive;
        // Detached: it ends after its one look, five seconds in.
        std::thread([runtime_state, desktop, alive] {
            platform::set_current_thread_name("mirelo-zandit-window-reveal");
            std::this_thread::sleep_for(std::chrono::seconds(5));
            // Checked on the worker thread and again on the main loop, since shutdown can begin
            // between the two.
            if (runtime::runtime_shutting_down(runtime_state) || !alive->load())
                return;
            // GTK is single-threaded: the window is asked on the main loop.
            desktop->post([runtime_state, desktop, alive] {
                // A window the frontend has already shown is left alone.
                if (!alive->load() || runtime::runtime_shutting_down(runtime_state) || desktop->main_visible())
                    return;
                log_line("[window-reveal] frontend did not show the window in time; revealing from watchdog");
                desktop->show_main();
            });
        }).detach();
    }

    void on_second_instance(desktop::Desktop& d, std::vector<std::string> args, std::string)
    {
        // The deep-link handling looks only at a list with exactly one argument after the program path.
        if (args.size() == 2 && std::string_view(args[1]).starts_with("mirelozandit:")) {
            // The forwarded link replaces the cold-start links, so get_current then returns only
            // the latest one.
            m_plugins.current_links = { args[1] };
            d.emit("deep-link://new-url", dump_outside_text(nlohmann::json(std::vector<std::string> { args[1] })));
        }
        // Forwarded arguments are logged whether or not they held a link, and the window is always
        // shown and focused.
        deep_link::log_forwarded_deep_links("secondary-instance", args);
        d.show_main();
        d.focus_main();
    }

    // Runs for the close request and again for the destruction; every stop is harmless the second time.
    void stop_sequence()
    {
        // exchange makes the notice print only once and tells the detached threads that shutdown
        // has begun.
        if (m_alive->exchange(false))
            log_line("[shutdown] detached threads are not waited for: mirelo-zandit-update ends with its transfer's "
                     "limits, mirelo-zandit-window-reveal after its one look, mirelo-zandit-process-reaper when its "
                     "process ends; the program's exit ends any still running");
        if (m_states.runtime)
            runtime::shutdown_runtime(m_states.runtime);
        if (m_states.coordinator)
            capture_coordinator::shutdown_capture_coordinator(*m_states.coordinator);
        if (m_states.raw_input)
            (void)raw_input::set_raw_input_enabled(*m_states.raw_input, false);
        if (m_states.window_capture) {
            // Stopping window capture is skipped when its lock cannot be taken.
            if (auto locked = m_states.window_capture->lock())
                (void)window_capture::stop_window_capture(**locked);
        }
    }

    void restart_program()
    {
        if (m_desktop)
            m_desktop->hide_main();
        stop_sequence();
        // Without a known executable, the program stays running with its states stopped.
        if (m_executable.empty())
            return;
        std::string program = m_executable.string();
        // The new argv holds only the program path, so the fresh start gets none of the original
        // arguments.
        char* argv[] = { program.data(), nullptr };
        ::execv(program.c_str(), argv);
        // execv returns only on failure, and the program then keeps running after its stop
        // sequence.
        log_line(std::string("[process] restart failed: ") + std::strerror(errno));
    }

    int m_argc;
    char** m_argv;
    RunSettings m_settings;
    std::uint32_t m_cleanup_count = 0;
    std::shared_ptr<media_protocol::ManagedMediaRoot> m_media_root;
    app_config::ApplicationContext m_context;
    fs::path m_data_root;
    ManagedStates m_states;
    std::unique_ptr<LiveCommandBodies> m_bodies;
    std::unique_ptr<UpdateService> m_updates;
    fs::path m_executable;
    PluginContext m_plugins;
    desktop::Desktop* m_desktop = nullptr;
    // Shared with detached threads so they can read it after this Shell is gone; it turns false
    // when the first stop sequence runs.
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
};

} // namespace

int run(int argc, char** argv)
{
    // Runs with default settings: the generated version and the configured update feed.
    return run(argc, argv, {});
}

int run(int argc, char** argv, RunSettings settings)
{
    Shell shell(argc, argv, std::move(settings));
    return shell.run();
}

} // namespace mz::shell
