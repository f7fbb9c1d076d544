#pragma once
// The managed-video address on Linux: WebKitGTK plays no <video> from a custom scheme, so recorded videos
// are served on a loopback HTTP listener (127.0.0.1, a random port) whose first path segment is a
// per-launch secret token. Requests run on the server's own thread and its own main context.
#include "platform/desktop/desktop.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace mz::desktop {

// How much the listener holds. A connection must send a whole request head within the deadline of its
// accept, or it is closed; every answer closes its connection, so an idle client holds nothing. With
// every place taken, a newcomer takes the place of the oldest connection that has not sent its request,
// and while every place is answering, newcomers wait in the kernel's queue, costing no descriptor.
struct MediaServerLimits {
    std::size_t max_connections = 48;
    std::chrono::milliseconds request_deadline { 5000 };
};

class MediaServer {
public:
    using Handler = std::function<MediaHttpResponse(const MediaHttpRequest&)>;
    static std::expected<std::unique_ptr<MediaServer>, std::string> start(Handler handler, MediaServerLimits limits = {});
    ~MediaServer();
    // "http://127.0.0.1:<port>/<token>"
    std::string base_url() const;

    struct Impl;

private:
    explicit MediaServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace mz::desktop
