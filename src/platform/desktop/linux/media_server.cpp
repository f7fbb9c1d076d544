#include "platform/desktop/linux/media_server.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <thread>
#include <unistd.h>

namespace mz::desktop {

struct MediaServer::Impl {
    Handler handler;
    std::string token;
    std::string base_url;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;
    std::thread thread;
};

namespace {

// Streams a file region in chunks so a whole video is never held in memory.
struct Streamer {
    int fd;
    std::uint64_t offset, remaining;
    static constexpr std::size_t kChunk = 256 * 1024;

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
    }), streamer);
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer s) {
        auto* st = static_cast<Streamer*>(s);
        ::close(st->fd);
        delete st;
    }), streamer);
    if (streamer->remaining == 0)
        soup_message_body_complete(body);
}

} // namespace

std::expected<std::unique_ptr<MediaServer>, std::string> MediaServer::start(Handler handler)
{
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    std::array<unsigned char, 32> random {};
    if (getrandom(random.data(), random.size(), 0) != ssize_t(random.size()))
        return std::unexpected(std::string("getrandom failed"));
    static constexpr char kHex[] = "0123456789abcdef";
    for (auto b : random) {
        impl->token += kHex[b >> 4];
        impl->token += kHex[b & 0xF];
    }
    impl->context = g_main_context_new();
    g_main_context_push_thread_default(impl->context);
    impl->server = soup_server_new("server-header", "mirelo-zandit", nullptr);
    soup_server_add_handler(impl->server, nullptr, handle, impl.get(), nullptr);
    GError* error = nullptr;
    auto* address = g_inet_socket_address_new_from_string("127.0.0.1", 0);
    bool ok = soup_server_listen(impl->server, address, SoupServerListenOptions(0), &error);
    g_object_unref(address);
    g_main_context_pop_thread_default(impl->context);
    if (!ok) {
        std::string text = error ? error->message : "listen failed";
        if (error)
            g_error_free(error);
        g_object_unref(impl->server);
        g_main_context_unref(impl->context);
        return std::unexpected(text);
    }
    GSList* uris = soup_server_get_uris(impl->server);
    int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    impl->base_url = "http://127.0.0.1:" + std::to_string(port) + "/" + impl->token;
    impl->loop = g_main_loop_new(impl->context, FALSE);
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
    g_main_loop_quit(m_impl->loop);
    if (m_impl->thread.joinable())
        m_impl->thread.join();
    soup_server_disconnect(m_impl->server);
    g_object_unref(m_impl->server);
    g_main_loop_unref(m_impl->loop);
    g_main_context_unref(m_impl->context);
}

std::string MediaServer::base_url() const
{
    return m_impl->base_url;
}

} // namespace mz::desktop
