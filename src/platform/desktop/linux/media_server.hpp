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
// accept, or it is closed; every answer closes its connection, so an idle client holds nothing. An answer
// whose peer takes no byte for `stall_deadline` is closed: a paused player asks again with a range when
// it plays on. With every place taken, a newcomer takes the place of the oldest connection that has not
// sent its request, else of the answer whose peer has taken nothing for longest (at least
// `evict_after_idle`), so readers that stopped cannot keep a request waiting; only while every answer
// is being read do newcomers wait in the kernel's queue, costing no descriptor.
struct MediaServerLimits {
    std::size_t max_connections = 48;
    std::chrono::milliseconds request_deadline { 5000 };
    std::chrono::milliseconds stall_deadline { 10000 };
    std::chrono::milliseconds evict_after_idle { 100 };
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
