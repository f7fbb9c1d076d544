// The desktop framework on GTK 3 and WebKitGTK 4.1.
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/linux/bridge_script.hpp"
#include "platform/desktop/linux/media_server.hpp"
#include "platform/desktop/linux/render_node.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace mz::desktop {
namespace {

// The custom scheme the page is served from; build_web_view registers it as secure and
// CORS-enabled and sends its requests to on_app_scheme.
constexpr const char* kAppScheme = "mirelo-zandit";
// The bare origin with no path, which is_app_uri accepts only as an exact match.
constexpr const char* kAppOrigin = "mirelo-zandit://localhost";

// The same three signals are held before start-up, turned into window closes by start, and set
// back to their default action by run when this process never started.
constexpr int kTerminationSignals[] = { SIGTERM, SIGINT, SIGHUP };
// Termination requests that came while they were held (see hold_termination_signals).
volatile sig_atomic_t g_held_request[NSIG] = {};

// Sends the held requests again, to whatever handles them now: the main loop's handlers once installed,
// else the default action.
void release_termination_signals()
{
    // Only these indexes of g_held_request are ever set. Each flag is cleared before its kill, so
    // a second release finds nothing left to send for that signal.
    for (int signal : kTerminationSignals)
        if (g_held_request[signal]) {
            g_held_request[signal] = 0;
            ::kill(::getpid(), signal);
        }
}

bool is_app_uri(const char* uri)
{
    return uri && (std::strncmp(uri, "mirelo-zandit://localhost/", 26) == 0 || std::strcmp(uri, kAppOrigin) == 0);
}

// Joins the shell's hooks to one GtkApplication, one window and one WebKit view. GTK and WebKit
// callbacks reach the object through static on_* members that are given this as user data, so it
// must outlive the loop; run_desktop keeps it on its stack for that.
class GtkDesktop final : public Desktop {
public:
    // Only moves the options and hooks in; nothing touches GTK until run.
    GtkDesktop(RunOptions options, Hooks hooks)
        : m_options(std::move(options))
        , m_hooks(std::move(hooks))
    {
    }

    // Returns 101 when no display could be opened or the setup hook failed; otherwise it returns
    // g_application_run's status.
    int run()
    {
        int status = run_application();
        // m_started stays false when this process forwarded its launch to a running instance, and
        // when GTK could not open a display.
        if (!m_started) {
            // A second launch never installs the handlers: a request held while it handed over its arguments
            // ends it now, as it would have then.
            for (int signal : kTerminationSignals)
                ::signal(signal, SIG_DFL);
            // With the default actions back in place, a held request ends the process inside kill,
            // so the status below is returned only when nothing was held.
            release_termination_signals();
        }
        return status;
    }

    // Desktop
    void show_main() override
    {
        // Every window method checks m_window. It is null before build_window and again after
        // on_destroy, so calls in those gaps do nothing or report false.
        if (m_window)
            gtk_widget_show(m_window);
    }
    void hide_main() override
    {
        if (m_window)
            gtk_widget_hide(m_window);
    }
    void focus_main() override
    {
        if (m_window)
            gtk_window_present(GTK_WINDOW(m_window));
    }
    bool main_visible() override { return m_window && gtk_widget_get_visible(m_window); }
    void minimize_main() override
    {
        if (m_window)
            gtk_window_iconify(GTK_WINDOW(m_window));
    }
    void toggle_maximize_main() override
    {
        if (!m_window)
            return;
        if (gtk_window_is_maximized(GTK_WINDOW(m_window)))
            gtk_window_unmaximize(GTK_WINDOW(m_window));
        else
            gtk_window_maximize(GTK_WINDOW(m_window));
    }
    bool main_maximized() override { return m_window && gtk_window_is_maximized(GTK_WINDOW(m_window)); }
    void close_main() override
    {
        if (m_window)
            gtk_window_close(GTK_WINDOW(m_window));
    }
    void start_dragging_main() override
    {
        if (!m_window)
            return;
        // The drag begins at the pointer's current screen position with button 1. With no seat or
        // pointer, it begins at 0,0.
        auto* seat = gdk_display_get_default_seat(gdk_display_get_default());
        auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        gint x = 0, y = 0;
        if (pointer)
            gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(m_window), 1, x, y, GDK_CURRENT_TIME);
    }

    // The event is dropped silently once the view is gone. Name and payload travel as string
    // arguments of the called function, and __emit parses the payload on the page side; no result
    // or error is collected.
    void emit(std::string_view event, std::string payload_json) override
    {
        if (!m_view)
            return;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "name", "s", std::string(event).c_str());
        g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
        webkit_web_view_call_async_javascript_function(m_view, "if (window.__MZ_IPC__) window.__MZ_IPC__.__emit(name, payload);",
            -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // The task runs once, on an idle turn of the default main context. The destroy notify deletes
    // the heap copy after the task runs, or when the source is removed without running.
    void post(std::function<void()> task) override
    {
        auto* boxed = new std::function<void()>(std::move(task));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                // Returning G_SOURCE_REMOVE makes the source one-shot, which triggers the destroy
                // notify below.
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // The result is empty when no media hook was given, when MediaServer::start failed, and after
    // on_destroy has reset the server.
    std::string media_base_url() override { return m_media ? m_media->base_url() : std::string(); }

    void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) override
    {
        // A folder pick has no suggested name, so run_dialog skips set_current_name.
        run_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {}, std::move(done));
    }
    void save_file(std::string title, std::string suggested_name, std::function<void(std::optional<std::string>)> done) override
    {
        run_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, title, suggested_name, std::move(done));
    }

    // Any GError is freed and discarded; the boolean is the caller's only sign of failure.
    bool open_url(const std::string& url) override
    {
        GError* error = nullptr;
        bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
        if (error)
            g_error_free(error);
        return ok;
    }

    // Destroying the window first fires on_destroy, which runs the destroyed hook and releases the
    // hold taken in start. g_application_quit then stops the loop whatever holds remain.
    void quit() override
    {
        if (m_window)
            gtk_widget_destroy(m_window);
        if (m_app)
            g_application_quit(G_APPLICATION(m_app));
    }

private:
    int run_application()
    {
        // gtk_init_check takes argc and argv by address and strips GTK's own options before
        // GApplication sees them.
        if (!gtk_init_check(&m_options.argc, &m_options.argv)) {
            std::fputs("error while running Mirelo Zandit desktop: cannot open display\n", stderr);
            return 101;
        }
        // With HANDLES_COMMAND_LINE, a later launch passes its arguments to the running instance's
        // command-line handler instead of starting a second UI.
        m_app = gtk_application_new(m_options.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
        g_signal_connect(m_app, "command-line", G_CALLBACK(on_command_line), this);
        // Blocks in the main loop until the hold count reaches zero or quit is called.
        int status = g_application_run(G_APPLICATION(m_app), m_options.argc, m_options.argv);
        g_object_unref(m_app);
        // A failed setup overrides whatever status the loop returned.
        return m_failed ? 101 : status;
    }

    // Runs in the primary instance for its own launch and for each later one. Only the first local
    // call starts the UI. A remote call, or any call after start, goes to second_instance, which
    // gets an empty directory when none is known.
    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self_ptr)
    {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
        std::vector<std::string> args(argv, argv + argc);
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        if (g_application_command_line_get_is_remote(command_line) || self->m_started) {
            if (self->m_hooks.second_instance)
                self->m_hooks.second_instance(*self, std::move(args), cwd ? cwd : "");
            return 0;
        }
        self->m_started = true;
        self->start();
        return 0;
    }

    void start()
    {
        // Keep the application alive while the window exists (it is hidden at first).
        g_application_hold(G_APPLICATION(m_app));
        // A termination request closes the window like the user would, so the stop sequence runs.
        for (int signal : kTerminationSignals)
            g_unix_signal_add(
                signal,
                [](gpointer self_ptr) -> gboolean {
                    // With a window, a signal acts like a user close, so close_requested and the
                    // destroyed hook run; without a window it only quits.
                    auto* self = static_cast<GtkDesktop*>(self_ptr);
                    if (self->m_window)
                        self->close_main();
                    else
                        self->quit();
                    // Keeps the handler installed, so repeated requests are handled too.
                    return G_SOURCE_CONTINUE;
                },
                this);
        // A request held since the start of main is handled now, by the loop, once the setup has run.
        release_termination_signals();
        // build_window also builds m_view, which the load below needs.
        build_window();
        if (m_hooks.media) {
            // A media server that fails to start is only logged; the application runs on and
            // media_base_url stays empty.
            auto server = MediaServer::start(m_hooks.media);
            if (server)
                m_media = std::move(*server);
            else
                std::fprintf(stderr, "[media] loopback media server unavailable: %s\n", server.error().c_str());
        }
        // The web process starts and loads its libraries while the setup runs; the page itself is served
        // on this loop, so it reaches the shell only once the setup is done.
        webkit_web_view_load_uri(m_view, "mirelo-zandit://localhost/index.html");
        // On a setup error, m_failed makes run return 101, and quit destroys the window and stops
        // the loop.
        if (m_hooks.setup) {
            if (auto error = m_hooks.setup(*this)) {
                std::fprintf(stderr, "error while running Mirelo Zandit desktop: %s\n", error->c_str());
                m_failed = true;
                g_application_release(G_APPLICATION(m_app));
                quit();
                return;
            }
        }
    }

    void build_window()
    {
        m_window = gtk_application_window_new(m_app);
        auto& w = m_options.window;
        gtk_window_set_title(GTK_WINDOW(m_window), w.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(m_window), w.width, w.height);
        // GDK_HINT_MIN_SIZE tells GTK to read only min_width and min_height from these hints.
        GdkGeometry hints {};
        hints.min_width = w.min_width;
        hints.min_height = w.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_decorated(GTK_WINDOW(m_window), w.decorations);
        // An RGBA visual is set only when the screen offers one; otherwise only the app-paintable
        // flag changes.
        if (w.transparent) {
            gtk_widget_set_app_paintable(m_window, TRUE);
            if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(m_window)))
                gtk_widget_set_visual(m_window, visual);
        }
        // The icon is used only at exactly 256 × 256 × 4 = 262144 bytes; any other size leaves the
        // window without one. Each row is 1024 bytes long.
        if (m_options.icon_rgba.size() == 256u * 256u * 4u) {
            auto* bytes = g_bytes_new(m_options.icon_rgba.data(), m_options.icon_rgba.size());
            auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 256, 256, 256 * 4);
            gtk_window_set_icon(GTK_WINDOW(m_window), pixbuf);
            g_object_unref(pixbuf);
            g_bytes_unref(bytes);
        }
        g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
        g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
        g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this);

        build_web_view();
        // The container takes the view's floating reference, so the window owns the view; that is
        // why on_destroy clears m_view together with m_window.
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show(GTK_WIDGET(m_view));
        // The window itself stays hidden until the page or the watchdog shows it.
        gtk_widget_realize(m_window);
    }

    void build_web_view()
    {
        auto* data_manager = webkit_website_data_manager_new(nullptr);
        m_context = webkit_web_context_new_with_website_data_manager(data_manager);
        // The context holds its own reference to the data manager, so the local one is dropped at
        // once.
        g_object_unref(data_manager);
        // The web process runs in its own sandbox (bubblewrap).
        webkit_web_context_set_sandbox_enabled(m_context, TRUE);
        if (automation_enabled()) {
            webkit_web_context_set_automation_allowed(m_context, TRUE);
            g_signal_connect(m_context, "automation-started", G_CALLBACK(on_automation_started), this);
        }
        auto* security = webkit_web_context_get_security_manager(m_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
        // Every request on the scheme reaches on_app_scheme with this as user data.
        webkit_web_context_register_uri_scheme(m_context, kAppScheme, on_app_scheme, this, nullptr);

        auto* content = webkit_user_content_manager_new();
        // The bridge is injected only into documents whose URI matches this pattern, and only in
        // the top frame.
        const gchar* allow[] = { "mirelo-zandit://localhost/*", nullptr };
        auto* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        // The "::mz" detail selects messages posted to window.webkit.messageHandlers.mz, the
        // handler the bridge looks up.
        g_signal_connect(content, "script-message-with-reply-received::mz", G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "mz", nullptr);

        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager", content,
            "is-controlled-by-automation", automation_enabled(), nullptr));
        // The view keeps its own reference to the content manager.
        g_object_unref(content);
        // A fully transparent background lets the transparent window show through wherever the
        // page paints nothing.
        GdkRGBA transparent { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(m_view, &transparent);
        auto* settings = webkit_web_view_get_settings(m_view);
        // Developer tools are on when MZ_DEVTOOLS is set to any value, even an empty one.
        webkit_settings_set_enable_developer_extras(settings, g_getenv("MZ_DEVTOOLS") != nullptr);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // Without a GPU, WebKit composites on Mesa's software GL: its start-up alone costs most of a second
        // and every frame costs CPU, while the page paints faster without compositing.
        const char* forced = g_getenv("MZ_WEB_COMPOSITING");
        // compositing_for gets the device directory and the variable's value, empty when unset;
        // AsWebKitDecides leaves WebKit's policy untouched.
        switch (compositing_for("/dev/dri", forced ? forced : "")) {
        case Compositing::AsWebKitDecides: break;
        case Compositing::Never:
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
            break;
        case Compositing::Always:
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
            break;
        }
        g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
        g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    }

    // WebDriver automation, for end-to-end tests only: the shell asks for it only in a test build.
    bool automation_enabled() const { return m_options.allow_automation; }

    // Names the session after the application id and answers every create-web-view request with
    // the existing m_view.
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr)
    {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        auto* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->m_options.application_id.c_str());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // The driver drives the one main view; it never gets a second window.
        g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
            auto* desktop = static_cast<GtkDesktop*>(p);
            return desktop->m_view;
        }),
            self);
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr)
    {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        if (self->m_hooks.close_requested)
            self->m_hooks.close_requested(*self);
        // Returning FALSE lets GTK go on to destroy the window, so on_destroy follows every close
        // that reaches here.
        return FALSE; // the window goes on to be destroyed
    }

    // The page follows the window's size and maximized state ("window://resized").
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self_ptr)
    {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        // Only a real change of size is sent. For example, a move that leaves the window at 1280 ×
        // 820 sends nothing.
        if (event->width != self->m_last_width || event->height != self->m_last_height) {
            self->m_last_width = event->width;
            self->m_last_height = event->height;
            self->emit("window://resized",
                "{\"width\":" + std::to_string(event->width) + ",\"height\":" + std::to_string(event->height) + "}");
        }
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self_ptr)
    {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        // Maximize and fullscreen changes re-send the last size recorded by on_configure, which is
        // 0 × 0 if no configure event has come yet; other state changes are ignored.
        if (event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))
            self->emit("window://resized",
                "{\"width\":" + std::to_string(self->m_last_width) + ",\"height\":" + std::to_string(self->m_last_height) + "}");
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer self_ptr)
    {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        // m_destroyed makes the teardown run once. Clearing the pointers turns the Desktop methods
        // into no-ops, stopping the media server ends media service, and the release drops the
        // hold taken in start.
        if (self->m_destroyed)
            return;
        self->m_destroyed = true;
        if (self->m_hooks.destroyed)
            self->m_hooks.destroyed(*self);
        self->m_window = nullptr;
        self->m_view = nullptr;
        if (self->m_media)
            self->m_media.reset();
        g_application_release(G_APPLICATION(self->m_app));
    }

    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self_ptr)
    {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        const char* path = webkit_uri_scheme_request_get_path(request);
        // Without a page hook, every path gets an empty 404; a null path is served as "/".
        PageResponse page = self->m_hooks.page ? self->m_hooks.page(path ? path : "/") : PageResponse { 404, "text/plain", {}, "" };
        // g_bytes_new copies the body, so the response does not depend on the local page.
        auto* bytes = g_bytes_new(page.body.data(), page.body.size());
        auto* stream = g_memory_input_stream_new_from_bytes(bytes);
        auto* response = webkit_uri_scheme_response_new(stream, gint64(page.body.size()));
        webkit_uri_scheme_response_set_status(response, guint(page.status), nullptr);
        // Our pages and scripts are UTF-8; say so, or WebKit falls back to Latin-1 for a page without a meta tag.
        std::string type = page.content_type;
        // For example, "text/html" becomes "text/html; charset=utf-8", while
        // "application/javascript" and a type that already names a charset stay unchanged.
        if (type.starts_with("text/") && type.find("charset") == std::string::npos)
            type += "; charset=utf-8";
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (page.policy)
            soup_message_headers_append(headers, "Content-Security-Policy", page.policy->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Always returns TRUE, which tells WebKit that a reply will come, possibly later. The
    // responder is the only path to that reply.
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self_ptr)
    {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        // Navigation never leaves the app origin (see on_decide_policy), so every frame that can post here
        // shows one of our own pages; the bridge itself is installed in the top frame only.
        const char* uri = self->m_view ? webkit_web_view_get_uri(self->m_view) : nullptr;
        // The reply and context references taken here are dropped inside answer, so answer has to
        // run exactly once.
        webkit_script_message_reply_ref(reply);
        // The reply may come later (dialogs, the updater): keep the script context alive until then.
        auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        auto answer = [reply, context](CallAnswer a) {
            // a.json is pasted in unchanged and must already be JSON. For example, ok with "3"
            // gives {"ok":true,"value":3}.
            std::string envelope = a.ok ? "{\"ok\":true,\"value\":" + a.json + "}" : "{\"ok\":false,\"error\":" + a.json + "}";
            auto* text = jsc_value_new_string(context, envelope.c_str());
            if (text) {
                webkit_script_message_reply_return_value(reply, text);
                g_object_unref(text);
            } else {
                // When no string can be made in the context, the page's promise is rejected with
                // this message.
                webkit_script_message_reply_return_error_message(reply, "the page went away");
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        // Refused when the view's current URI is not the app origin, or when the message is not a
        // string; the bridge always posts JSON text.
        if (!is_app_uri(uri) || !jsc_value_is_string(value)) {
            answer({ false, "\"command refused: not the application's page\"" });
            return TRUE;
        }
        gchar* text = jsc_value_to_string(value);
        std::string message = text ? text : "";
        g_free(text);
        if (self->m_hooks.call)
            self->m_hooks.call(*self, std::move(message), std::move(answer));
        else
            answer({ false, "\"no command handler\"" });
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self_ptr)
    {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        // Response and other decision types return FALSE, so WebKit applies its default handling.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        // Only navigations to the app origin or about:blank go ahead; a new-window request is
        // always ignored, even for the app origin.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_uri(uri) || g_strcmp0(uri, "about:blank") == 0))
            return FALSE;
        // Everything else leaves the application: links of the opener's schemes go to the desktop.
        webkit_policy_decision_ignore(decision);
        // Only user-gesture navigations reach the desktop handler, and only for the listed
        // schemes, compared case-insensitively, so "HTTPS:" matches as well. Everything else is
        // simply dropped.
        if (uri && webkit_navigation_action_is_user_gesture(action)) {
            for (const char* scheme : { "http:", "https:", "mailto:", "tel:", "steam:" }) {
                if (g_ascii_strncasecmp(uri, scheme, std::strlen(scheme)) == 0) {
                    self->open_url(uri);
                    break;
                }
            }
        }
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
    {
        // Every request for a new view from the page gets null, and new-window navigations are
        // already ignored in on_decide_policy.
        return nullptr; // no second window, ever
    }

    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer)
    {
        std::fprintf(stderr, "[webview] web process ended (reason %d); reloading\n", int(reason));
        // Any end of the web process, whatever the logged reason, leads to a reload of the same
        // view.
        webkit_web_view_reload(view);
    }

    void run_dialog(GtkFileChooserAction action, const std::string& title, const std::string& suggested,
        std::function<void(std::optional<std::string>)> done)
    {
        // The chooser is transient for the main window when one exists; its creation reference is
        // dropped in the response handler.
        auto* dialog = gtk_file_chooser_native_new(title.c_str(), m_window ? GTK_WINDOW(m_window) : nullptr, action, nullptr, nullptr);
        if (!suggested.empty())
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested.c_str());
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        // done is stored on the dialog and freed with it, so it lives until the response handler
        // has used it.
        auto* boxed = new std::function<void(std::optional<std::string>)>(std::move(done));
        g_object_set_data_full(G_OBJECT(dialog), "mz-done", boxed,
            [](gpointer p) { delete static_cast<std::function<void(std::optional<std::string>)>*>(p); });
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
            auto* callback = static_cast<std::function<void(std::optional<std::string>)>*>(g_object_get_data(G_OBJECT(d), "mz-done"));
            std::optional<std::string> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                // An accepted choice with no local filename still yields nullopt.
                if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                    chosen = name;
                    g_free(name);
                }
            }
            // An exception must not cross back into GTK's C frames.
            try {
                (*callback)(chosen);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[dialog] answering the dialog failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "[dialog] answering the dialog failed\n");
            }
            // Dropping the dialog frees it and, through the data's destroy notify, the stored
            // callback, which has already run by then.
            g_object_unref(d);
        }),
            nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    // gtk_init_check rewrites argc and argv here before GApplication reads them.
    RunOptions m_options;
    Hooks m_hooks;
    // Created in run_application and unreffed after the loop returns.
    GtkApplication* m_app = nullptr;
    // Owned by GTK; it is null before build_window and after on_destroy.
    GtkWidget* m_window = nullptr;
    // Owned by m_window through its container, and cleared along with it.
    WebKitWebView* m_view = nullptr;
    WebKitWebContext* m_context = nullptr;
    std::unique_ptr<MediaServer> m_media;
    // Last size seen by on_configure, starting at 0 × 0.
    int m_last_width = 0, m_last_height = 0;
    // Set by the first local command line; run uses it to tell a started instance from a launch
    // that never started.
    bool m_started = false;
    bool m_destroyed = false;
    // Set when the setup hook returns an error; run_application turns it into 101.
    bool m_failed = false;
};

} // namespace

void hold_termination_signals()
{
    // NB: a handler, not a blocked mask: a library's constructor starts a thread before main, and a signal
    // for the process goes to any thread that does not block it.
    struct sigaction hold {};
    // The captureless lambda converts to a plain handler function and does nothing but set one
    // sig_atomic_t flag.
    hold.sa_handler = [](int signal) { g_held_request[signal] = 1; };
    // SA_RESTART lets system calls interrupted by a held signal resume instead of failing.
    hold.sa_flags = SA_RESTART;
    ::sigemptyset(&hold.sa_mask);
    for (int signal : kTerminationSignals)
        ::sigaction(signal, &hold, nullptr);
}

int run_desktop(RunOptions options, Hooks hooks)
{
    // The desktop lives in this frame for the whole loop, and every callback's user data points at
    // it.
    GtkDesktop desktop(std::move(options), std::move(hooks));
    return desktop.run();
}

} // namespace mz::desktop
