#pragma once
// The managed-video address on Linux: WebKitGTK plays no <video> from a custom scheme, so recorded videos
// are served on a loopback HTTP listener (127.0.0.1, a random port) whose first path segment is a
// per-launch secret token. Requests run on the server's own thread and its own main context.
#include "platform/desktop/desktop.hpp"

#include <expected>
#include <memory>
#include <string>

namespace mz::desktop {

class MediaServer {
public:
    using Handler = std::function<MediaHttpResponse(const MediaHttpRequest&)>;
    static std::expected<std::unique_ptr<MediaServer>, std::string> start(Handler handler);
    ~MediaServer();
    // "http://127.0.0.1:<port>/<token>"
    std::string base_url() const;

    struct Impl;

private:
    explicit MediaServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace mz::desktop
