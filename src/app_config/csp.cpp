#include "app_config/csp.hpp"

#include "app_config/build_settings.hpp"

namespace mz::app_config {

std::string configured_policy()
{
    std::string connect = "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:*";
    if (!build::kDiagnosticsUploadOrigin.empty()) {
        connect += ' ';
        connect += build::kDiagnosticsUploadOrigin;
    }
    // Recorded videos reach the page from the shell's loopback media address (WebKitGTK plays no
    // <video> from a custom scheme), so media-src also admits the numeric loopback origin.
    return connect + "; img-src 'self' asset: http://asset.localhost"
        + "; media-src 'self' asset: http://asset.localhost mirelo-zandit-media: http://mirelo-zandit-media.localhost"
          " http://127.0.0.1:*";
}

std::string page_policy(const std::vector<std::string_view>& script_hashes)
{
    std::string policy = configured_policy();
    if (script_hashes.empty())
        return policy;
    policy += "; script-src 'self'";
    for (auto hash : script_hashes) {
        policy += ' ';
        policy += hash;
    }
    return policy;
}

} // namespace mz::app_config
