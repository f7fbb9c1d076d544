#pragma once
// The desktop web-view framework the shell runs in: one application instance per user session, one
// hidden, frameless main window holding the web view, the app-origin page server, the command channel
// from the page, events to the page, the loopback media address, and the main loop.
//
// Threading: every hook runs on the main (GTK) thread. Other threads reach the window only through
// post(), whose closure is freed even if it never runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mz::desktop {

struct WindowSettings {
    std::string title;
    int width = 1280, height = 820;
    int min_width = 1180, min_height = 640;
    bool decorations = false;
    bool transparent = true;
};

// One answer of the page server.
struct PageResponse {
    int status = 200;
    std::string content_type;
    std::optional<std::string> policy; // Content-Security-Policy
    std::string body;
};

// One answer of the command channel: {"ok":true,"value":…} or {"ok":false,"error":…}.
struct CallAnswer {
    bool ok = false;
    std::string json;
};

// Replies exactly once; may be kept and used later on the main thread (dialogs answer asynchronously).
using CallResponder = std::function<void(CallAnswer)>;

// A media request, transport-free (see media_protocol); the answer may point at a file region.
struct MediaHttpRequest {
    std::string method;
    std::string path; // after the per-launch token segment, e.g. "/analysis/7"
    std::optional<std::string> range;
};
struct MediaHttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int file_fd = -1; // owned by the response when >= 0
    std::uint64_t file_offset = 0, file_length = 0;
};

class Desktop;

struct Hooks {
    // The setup hook, once, when the main window exists (hidden). An error text ends the process (101).
    std::function<std::optional<std::string>(Desktop&)> setup;
    // A later launch of the program: its arguments (program path first) and working directory.
    std::function<void(Desktop&, std::vector<std::string>, std::string)> second_instance;
    std::function<void(Desktop&)> close_requested;
    std::function<void(Desktop&)> destroyed;
    // A command or plugin call from the page: the bridge's message {"cmd":…,"args":…} (or {"cmd":…,"bytes":true}
    // for a raw byte payload) as JSON text.
    std::function<void(Desktop&, std::string message_json, CallResponder)> call;
    // Serves one path of the app origin.
    std::function<PageResponse(std::string_view path)> page;
    // Serves one managed-video request (on a server thread).
    std::function<MediaHttpResponse(const MediaHttpRequest&)> media;
};

struct RunOptions {
    std::string application_id;
    WindowSettings window;
    std::vector<std::uint8_t> icon_rgba; // 256 × 256
    int argc = 0;
    char** argv = nullptr;
    // WebDriver automation of the window, for end-to-end tests only.
    bool allow_automation = false;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    virtual void show_main() = 0;
    virtual void hide_main() = 0;
    virtual void focus_main() = 0;
    virtual bool main_visible() = 0;
    virtual void minimize_main() = 0;
    virtual void toggle_maximize_main() = 0;
    virtual bool main_maximized() = 0;
    virtual void close_main() = 0;
    virtual void start_dragging_main() = 0;

    // Sends an event to the page's listeners; `payload_json` is passed as data, never as script text.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Runs `task` on the main thread.
    virtual void post(std::function<void()> task) = 0;
    // "http://127.0.0.1:<port>/<token>": the managed-video address; empty when the server is down.
    virtual std::string media_base_url() = 0;
    // Native file dialogs; the answer is the chosen path or nothing.
    virtual void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) = 0;
    virtual void save_file(std::string title, std::string suggested_name, std::function<void(std::optional<std::string>)> done) = 0;
    // Opens a URL with the desktop's handler (no shell).
    virtual bool open_url(const std::string& url) = 0;
    // Ends the main loop (the window is destroyed first).
    virtual void quit() = 0;
};

// Holds SIGTERM, SIGINT and SIGHUP (a handler notes them) until run_desktop has its handlers in place, so
// a termination request that comes while the program starts stops it in order, once its setup has run,
// instead of killing it half-started. Call first thing in the process that runs the program (main hands it to
// the terminal launcher, which calls it there).
void hold_termination_signals();

// Runs the application; returns the process exit status (0; 101 when the application cannot run).
// A second launch hands its arguments to the first instance and returns 0.
int run_desktop(RunOptions options, Hooks hooks);

} // namespace mz::desktop
