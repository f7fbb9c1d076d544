#include "platform/desktop/linux/media_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <linux/tcp.h> // tcpi_bytes_acked, which glibc's tcp_info lacks
#include <list>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace mz::desktop {

namespace {

// An accepted connection whose request head has not all arrived yet. Server thread only.
struct Pending {
    int fd;
    std::chrono::steady_clock::time_point accepted;
    GSource* watch = nullptr; // wakes at the first bytes; dropped once they did not make a whole head
};

// A connection libsoup is answering. Server thread only.
struct Answer {
    GObject* connection; // identity only: libsoup holds it
    GSocket* socket; // our reference: its descriptor number is reused once libsoup closes it
    std::uint64_t taken = 0; // bytes the peer has taken
    std::chrono::steady_clock::time_point progressed; // when `taken` last grew
    bool closing = false; // shut down; gone once libsoup lets go of it
};

} // namespace

struct MediaServer::Impl {
    Handler handler;
    MediaServerLimits limits;
    std::string token;
    std::string base_url;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;
    std::thread thread;
    int listener = -1;
    // Server thread only, from here on.
    GSource* accepting = nullptr; // a timer instead while no place can be made
    GSource* sweep = nullptr; // runs while connections are pending
    std::list<Pending> pending;
    std::list<Answer> answers; // handed to libsoup and not yet finalized
    GSource* watch = nullptr; // runs while answers are open
    bool stopping = false;
};

namespace {

constexpr std::size_t kMaxRequestHead = 8192;
constexpr guint kSweepMs = 20;
constexpr guint kRetryAcceptMs = 100;
constexpr guint kWatchAnswersMs = 250;
constexpr int kSendBuffer = 128 * 1024;

void resume_accepting(MediaServer::Impl* impl);

enum class Socket { Close, Keep };

void drop_pending(MediaServer::Impl* impl, std::list<Pending>::iterator it, Socket socket)
{
    if (it->watch) {
        g_source_destroy(it->watch);
        g_source_unref(it->watch);
    }
    if (socket == Socket::Close)
        ::close(it->fd);
    impl->pending.erase(it);
    if (impl->pending.empty() && impl->sweep) {
        g_source_destroy(impl->sweep);
        g_source_unref(impl->sweep);
        impl->sweep = nullptr;
    }
}

void stop_source(GSource*& source)
{
    if (source) {
        g_source_destroy(source);
        g_source_unref(std::exchange(source, nullptr));
    }
}

// What the peer has taken of the answer so far (its receive buffer included), by the kernel's count.
std::optional<std::uint64_t> bytes_taken(int fd)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return std::nullopt;
    return info.tcpi_bytes_acked;
}

void note_progress(MediaServer::Impl* impl, std::chrono::steady_clock::time_point now)
{
    for (auto& answer : impl->answers) {
        auto taken = answer.closing || g_socket_is_closed(answer.socket) ? std::nullopt : bytes_taken(g_socket_get_fd(answer.socket));
        if (taken && *taken != answer.taken) {
            answer.taken = *taken;
            answer.progressed = now;
        }
    }
}

// Ends an answer at once: the reset frees what the kernel still buffers for a peer that is not reading,
// and libsoup's next write fails, so it lets go of the connection.
void close_answer(Answer& answer)
{
    answer.closing = true;
    if (g_socket_is_closed(answer.socket))
        return;
    int fd = g_socket_get_fd(answer.socket);
    linger reset { 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(fd, SHUT_RDWR);
}

std::size_t open_answers(const MediaServer::Impl* impl)
{
    return std::size_t(std::count_if(impl->answers.begin(), impl->answers.end(), [](const Answer& a) { return !a.closing; }));
}

// The open answer whose peer has taken nothing for longest.
Answer* stalest_answer(MediaServer::Impl* impl)
{
    Answer* stalest = nullptr;
    for (auto& answer : impl->answers)
        if (!answer.closing && (!stalest || answer.progressed < stalest->progressed))
            stalest = &answer;
    return stalest;
}

gboolean watch_answers(gpointer impl_ptr)
{
    auto* impl = static_cast<MediaServer::Impl*>(impl_ptr);
    auto now = std::chrono::steady_clock::now();
    note_progress(impl, now);
    for (auto& answer : impl->answers) {
        if (!answer.closing && now - answer.progressed >= impl->limits.stall_deadline) {
            std::fprintf(stderr, "[media] closed an answer its reader left untouched for %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - answer.progressed).count()));
            close_answer(answer);
        }
    }
    return G_SOURCE_CONTINUE;
}

void connection_gone(gpointer impl_ptr, GObject* connection)
{
    auto* impl = static_cast<MediaServer::Impl*>(impl_ptr);
    impl->answers.remove_if([&](const Answer& a) {
        if (a.connection != connection)
            return false;
        g_object_unref(a.socket);
        return true;
    });
    if (impl->answers.empty())
        stop_source(impl->watch);
    resume_accepting(impl);
}

// Gives a connection whose request head is waiting to libsoup, which answers it and closes it.
void hand_over(MediaServer::Impl* impl, std::list<Pending>::iterator it)
{
    int fd = it->fd;
    drop_pending(impl, it, Socket::Keep);
    // What a reader that stopped costs to fill before it shows as stalled, in time and kernel memory;
    // a player reading on loopback needs no more.
    int send_buffer = kSendBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    GError* error = nullptr;
    GSocket* socket = g_socket_new_from_fd(fd, &error);
    if (!socket) {
        g_clear_error(&error);
        ::close(fd);
        return;
    }
    GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
    impl->answers.push_back(Answer { G_OBJECT(connection), socket, 0, std::chrono::steady_clock::now() });
    if (!impl->watch) {
        impl->watch = g_timeout_source_new(kWatchAnswersMs);
        g_source_set_callback(impl->watch, watch_answers, impl, nullptr);
        g_source_attach(impl->watch, impl->context);
    }
    g_object_weak_ref(G_OBJECT(connection), connection_gone, impl);
    if (!soup_server_accept_iostream(impl->server, G_IO_STREAM(connection), local, remote, &error))
        g_clear_error(&error);
    g_object_unref(connection); // libsoup keeps its own reference while it answers
    if (local)
        g_object_unref(local);
    if (remote)
        g_object_unref(remote);
}

enum class HeadState { Whole, Partial, Ended };

HeadState peek_head(int fd)
{
    char buffer[kMaxRequestHead];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? HeadState::Partial : HeadState::Ended;
    if (n == 0)
        return HeadState::Ended;
    std::string_view bytes(buffer, std::size_t(n));
    if (bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos)
        return HeadState::Whole;
    return std::size_t(n) == sizeof buffer ? HeadState::Ended : HeadState::Partial;
}

// Hands over, closes or keeps one pending connection; false once it is gone.
bool settle(MediaServer::Impl* impl, std::list<Pending>::iterator it, std::chrono::steady_clock::time_point now)
{
    switch (peek_head(it->fd)) {
    case HeadState::Whole: hand_over(impl, it); return false;
    case HeadState::Ended: drop_pending(impl, it, Socket::Close); return false;
    case HeadState::Partial: break;
    }
    if (now - it->accepted >= impl->limits.request_deadline) {
        drop_pending(impl, it, Socket::Close);
        return false;
    }
    return true;
}

struct WatchData {
    MediaServer::Impl* impl;
    Pending* pending;
};

gboolean pending_ready(gint, GIOCondition, gpointer data_ptr)
{
    auto* data = static_cast<WatchData*>(data_ptr);
    auto* impl = data->impl;
    auto it = std::find_if(impl->pending.begin(), impl->pending.end(), [&](const Pending& p) { return &p == data->pending; });
    if (it == impl->pending.end())
        return G_SOURCE_REMOVE;
    if (!settle(impl, it, std::chrono::steady_clock::now()))
        return G_SOURCE_REMOVE; // the source was destroyed with its connection
    // Only part of a head: the sweep looks again, so a silent peer does not keep this awake.
    g_source_unref(std::exchange(it->watch, nullptr));
    return G_SOURCE_REMOVE;
}

gboolean sweep_pending(gpointer impl_ptr)
{
    auto* impl = static_cast<MediaServer::Impl*>(impl_ptr);
    auto now = std::chrono::steady_clock::now();
    for (auto it = impl->pending.begin(); it != impl->pending.end();) {
        auto next = std::next(it);
        (void)settle(impl, it, now);
        it = next;
    }
    if (impl->pending.empty()) {
        if (impl->sweep) {
            g_source_unref(impl->sweep);
            impl->sweep = nullptr;
        }
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

GSource* attach(MediaServer::Impl* impl, GSource* source, GSourceFunc callback, gpointer data, GDestroyNotify destroy = nullptr)
{
    g_source_set_callback(source, callback, data, destroy);
    g_source_attach(source, impl->context);
    return source;
}

// With every place taken, the connection that has sent nothing of use for longest makes room: the
// oldest one still without its whole request (those whose request has come meanwhile are handed over
// first) or the answer whose peer has taken nothing for longest, once that is `evict_after_idle`, so a
// newcomer whose request is still on its way is not dropped for a reader that stopped. Otherwise every
// place is in use: nothing, and how long until the stalest may make room.
std::optional<std::chrono::milliseconds> make_room(MediaServer::Impl* impl)
{
    auto now = std::chrono::steady_clock::now();
    note_progress(impl, now);
    while (impl->pending.size() + open_answers(impl) >= impl->limits.max_connections) {
        if (!impl->pending.empty() && !settle(impl, impl->pending.begin(), now))
            continue;
        auto* stalest = stalest_answer(impl);
        bool pending_first = !impl->pending.empty() && (!stalest || impl->pending.front().accepted <= stalest->progressed);
        if (!pending_first && !stalest)
            return std::chrono::milliseconds(kRetryAcceptMs);
        auto since = pending_first ? impl->pending.front().accepted : stalest->progressed;
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
        if (idle < impl->limits.evict_after_idle)
            return impl->limits.evict_after_idle - idle;
        if (pending_first)
            drop_pending(impl, impl->pending.begin(), Socket::Close);
        else
            close_answer(*stalest);
    }
    return std::nullopt;
}

void accept_later(MediaServer::Impl* impl, guint delay_ms)
{
    if (impl->accepting)
        g_source_unref(impl->accepting);
    impl->accepting = attach(
        impl, g_timeout_source_new(delay_ms),
        +[](gpointer p) {
            auto* i = static_cast<MediaServer::Impl*>(p);
            g_source_unref(std::exchange(i->accepting, nullptr));
            resume_accepting(i);
            return gboolean(G_SOURCE_REMOVE);
        },
        impl);
}

gboolean accept_ready(gint, GIOCondition, gpointer impl_ptr)
{
    auto* impl = static_cast<MediaServer::Impl*>(impl_ptr);
    for (;;) {
        if (auto wait = make_room(impl)) {
            // Looked at again when an answer ends, or when the stalest may make room.
            accept_later(impl, guint(std::max<std::int64_t>(wait->count(), 10)));
            return G_SOURCE_REMOVE;
        }
        int fd = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED))
            return G_SOURCE_CONTINUE; // accepted all that waited
        if (fd < 0) {
            // Out of descriptors or buffers: look again shortly, the waiting peers stay queued meanwhile
            // (the listener stays readable, so waiting for it would spin).
            accept_later(impl, kRetryAcceptMs);
            return G_SOURCE_REMOVE;
        }
        auto& pending = impl->pending.emplace_back(Pending { fd, std::chrono::steady_clock::now() });
        if (!settle(impl, std::prev(impl->pending.end()), pending.accepted))
            continue; // its request had already come (or it had already gone)
        pending.watch = attach(impl, g_unix_fd_source_new(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR)),
            G_SOURCE_FUNC(pending_ready), new WatchData { impl, &pending }, [](gpointer d) { delete static_cast<WatchData*>(d); });
        if (!impl->sweep)
            impl->sweep = attach(impl, g_timeout_source_new(kSweepMs), sweep_pending, impl);
    }
}

void resume_accepting(MediaServer::Impl* impl)
{
    if (impl->stopping || impl->accepting)
        return;
    impl->accepting = attach(impl, g_unix_fd_source_new(impl->listener, G_IO_IN), G_SOURCE_FUNC(accept_ready), impl);
}

// Streams a file region in chunks so a whole video is never held in memory.
struct Streamer {
    int fd;
    std::uint64_t offset, remaining;
    static constexpr std::size_t kChunk = 64 * 1024; // below malloc's mmap threshold, so buffers are reused

    // Appends the next chunk; false when the region is done (or a read failed).
    bool append(SoupMessageBody* body)
    {
        if (remaining == 0)
            return false;
        std::size_t want = std::size_t(std::min<std::uint64_t>(remaining, kChunk));
        auto* buffer = static_cast<char*>(g_malloc(want));
        ssize_t n = ::pread(fd, buffer, want, off_t(offset));
        if (n <= 0) {
            g_free(buffer);
            remaining = 0;
            return false;
        }
        soup_message_body_append_take(body, reinterpret_cast<guchar*>(buffer), gsize(n));
        offset += std::uint64_t(n);
        remaining -= std::uint64_t(n);
        return true;
    }
};

// The first header of that name as the request carries them (libsoup's get_one picks any of several).
std::optional<std::string> first_header(SoupMessageHeaders* headers, const char* wanted)
{
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
        if (g_ascii_strcasecmp(name, wanted) == 0)
            return std::string(value);
    return std::nullopt;
}

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer impl_ptr)
{
    auto* impl = static_cast<MediaServer::Impl*>(impl_ptr);
    auto* response_headers = soup_server_message_get_response_headers(msg);
    // One request per connection: an idle client then holds no descriptor of ours.
    soup_message_headers_replace(response_headers, "Connection", "close");
    std::string prefix = "/" + impl->token;
    std::string_view p(path ? path : "");
    // The token must be the first segment, compared without early exit.
    bool token_ok = p.size() >= prefix.size() && (p.size() == prefix.size() || p[prefix.size()] == '/');
    unsigned diff = token_ok ? 0 : 1;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        diff |= unsigned(i < p.size() ? p[i] : 0) ^ unsigned(prefix[i]);
    if (diff != 0) {
        soup_server_message_set_status(msg, 404, nullptr);
        return;
    }
    MediaHttpRequest request;
    request.method = soup_server_message_get_method(msg);
    request.path = std::string(p.substr(prefix.size()));
    request.range = first_header(soup_server_message_get_request_headers(msg), "Range");
    MediaHttpResponse response;
    try {
        response = impl->handler(request);
    } catch (const std::exception& e) {
        // Nothing may escape into libsoup's C frames on the server thread.
        std::fprintf(stderr, "[media] request failed: %s\n", e.what());
        soup_server_message_set_status(msg, 500, nullptr);
        return;
    } catch (...) {
        soup_server_message_set_status(msg, 500, nullptr);
        return;
    }

    soup_server_message_set_status(msg, guint(response.status), nullptr);
    for (const auto& [name, value] : response.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Length") == 0)
            continue; // libsoup writes it from the body or the declared length
        soup_message_headers_append(response_headers, name.c_str(), value.c_str());
    }
    auto* body = soup_server_message_get_response_body(msg);
    if (response.file_fd < 0) {
        if (request.method == "HEAD") {
            for (const auto& [name, value] : response.headers)
                if (g_ascii_strcasecmp(name.c_str(), "Content-Length") == 0)
                    soup_message_headers_set_content_length(response_headers, goffset(std::stoull(value)));
        }
        soup_message_body_append(body, SOUP_MEMORY_COPY, response.body.data(), response.body.size());
        return;
    }
    soup_message_headers_set_content_length(response_headers, goffset(response.file_length));
    auto* streamer = new Streamer { response.file_fd, response.file_offset, response.file_length };
    soup_message_body_set_accumulate(body, FALSE);
    streamer->append(body);
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer s) {
        auto* st = static_cast<Streamer*>(s);
        auto* b = soup_server_message_get_response_body(m);
        if (!st->append(b))
            soup_message_body_complete(b);
    }),
        streamer);
    // The file is closed as soon as the answer ends; the streamer lives as long as the message, since a
    // message dropped with its connection (a reset reader, the server stopping) is never "finished".
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer s) {
        auto* st = static_cast<Streamer*>(s);
        if (st->fd >= 0)
            ::close(std::exchange(st->fd, -1));
    }),
        streamer);
    g_object_set_data_full(
        G_OBJECT(msg), "mz-streamer", streamer, +[](gpointer s) {
            auto* st = static_cast<Streamer*>(s);
            if (st->fd >= 0)
                ::close(st->fd);
            delete st;
        });
    if (streamer->remaining == 0)
        soup_message_body_complete(body);
}

} // namespace

std::expected<std::unique_ptr<MediaServer>, std::string> MediaServer::start(Handler handler, MediaServerLimits limits)
{
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->limits = limits;
    std::array<unsigned char, 32> random {};
    if (getrandom(random.data(), random.size(), 0) != ssize_t(random.size()))
        return std::unexpected(std::string("getrandom failed"));
    static constexpr char kHex[] = "0123456789abcdef";
    for (auto b : random) {
        impl->token += kHex[b >> 4];
        impl->token += kHex[b & 0xF];
    }
    // Our own listener: connections reach libsoup only with their request waiting (see accept_ready).
    impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (impl->listener < 0)
        return std::unexpected("socket: " + std::string(std::strerror(errno)));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(impl->listener, 1024) != 0
        || ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::string text = "listen: " + std::string(std::strerror(errno));
        ::close(impl->listener);
        return std::unexpected(text);
    }
    impl->base_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/" + impl->token;
    impl->context = g_main_context_new();
    g_main_context_push_thread_default(impl->context);
    impl->server = soup_server_new("server-header", "mirelo-zandit", nullptr);
    soup_server_add_handler(impl->server, nullptr, handle, impl.get(), nullptr);
    g_main_context_pop_thread_default(impl->context);
    impl->loop = g_main_loop_new(impl->context, FALSE);
    resume_accepting(impl.get());
    auto* raw = impl.get();
    impl->thread = std::thread([raw] {
        pthread_setname_np(pthread_self(), "mirelo-zandit-m");
        g_main_context_push_thread_default(raw->context);
        g_main_loop_run(raw->loop);
        g_main_context_pop_thread_default(raw->context);
    });
    return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

MediaServer::MediaServer(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

MediaServer::~MediaServer()
{
    // NB: a quit before the thread has entered g_main_loop_run is lost (the run starts by marking the loop
    // running), so the quit is a source of the loop's own context, dispatched once the loop runs.
    GSource* quit = g_idle_source_new();
    g_source_set_priority(quit, G_PRIORITY_HIGH);
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_impl->loop, nullptr);
    g_source_attach(quit, m_impl->context);
    g_source_unref(quit);
    if (m_impl->thread.joinable())
        m_impl->thread.join();
    // The server thread has ended: what it owned is released here.
    m_impl->stopping = true;
    while (!m_impl->pending.empty())
        drop_pending(m_impl.get(), m_impl->pending.begin(), Socket::Close);
    stop_source(m_impl->accepting);
    stop_source(m_impl->sweep);
    stop_source(m_impl->watch);
    ::close(m_impl->listener);
    soup_server_disconnect(m_impl->server);
    g_object_unref(m_impl->server);
    for (auto& answer : m_impl->answers) { // connections libsoup still holds: they outlive this server's state
        g_object_weak_unref(answer.connection, connection_gone, m_impl.get());
        g_object_unref(answer.socket);
    }
    g_main_loop_unref(m_impl->loop);
    g_main_context_unref(m_impl->context);
}

std::string MediaServer::base_url() const
{
    return m_impl->base_url;
}

} // namespace mz::desktop
