#pragma once
// The signed updater: reads the release manifest from the configured feed (HTTPS only), offers a version
// strictly newer than the running one, downloads its package and accepts it only when its minisign
// signature verifies with the configured public key.
//
// Bridge contract: `plugin:updater|check` answers null or {"version","currentVersion","date","body"};
// `plugin:updater|download_and_install` emits "updater://download-progress" events ({"event":"Started","data":
// {"contentLength":n|null}}, {"event":"Progress","data":{"chunkLength":n}}, {"event":"Finished"}) and then
// answers, or rejects with the error text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mz::shell {

// What one download may take: the feed and the package come from outside, and neither a server that
// stalls nor one that sends without end may hold the updater or its memory.
struct FetchLimits {
    std::uint64_t max_bytes;
    std::chrono::seconds time_limit; // from the start of the request to the body's last byte
};
// A manifest is a few hundred bytes.
inline constexpr FetchLimits kManifestLimits { 1 << 20, std::chrono::seconds(20) };
// The package is the program's whole folder, some tens of megabytes.
inline constexpr FetchLimits kPackageLimits { std::uint64_t(512) << 20, std::chrono::minutes(30) };

class UpdateFetcher {
public:
    virtual ~UpdateFetcher() = default;
    // The body of `url`, failing once it passes `limits`; `on_chunk` (may be empty) sees the total
    // length first (nullopt when unknown), then each chunk's length.
    virtual std::expected<std::string, std::string> fetch(const std::string& url, FetchLimits limits,
        std::function<void(std::optional<std::uint64_t> total, std::uint64_t chunk)> on_chunk) = 0;
};

// libcurl with certificate and host-name checks; refuses every scheme but https.
class CurlFetcher final : public UpdateFetcher {
public:
    // `certificate_authorities`: a CA bundle file trusted instead of the system's (empty: the system's).
    explicit CurlFetcher(std::string certificate_authorities = {})
        : m_certificate_authorities(std::move(certificate_authorities))
    {
    }
    std::expected<std::string, std::string> fetch(const std::string& url, FetchLimits limits,
        std::function<void(std::optional<std::uint64_t>, std::uint64_t)> on_chunk) override;

private:
    std::string m_certificate_authorities;
};

// Where updates come from: the feed address and the minisign public key (Base64 of the key file).
struct UpdateFeed {
    std::string endpoint;
    std::string public_key;
    std::string release_page; // opened when the program cannot replace itself
    std::string certificate_authorities; // a CA bundle file trusted for the feed; empty: the system's
    // The feed the program was built with.
    static UpdateFeed configured();
};

struct UpdateOffer {
    std::string version;
    std::string date;
    std::string notes;
    std::string url;
    std::string signature; // the minisign signature file's text (Base64-decoded from the manifest)
};

// "a.b.c" compared numerically; false when either is not a version.
bool version_is_newer(std::string_view offered, std::string_view running);

// Reads the manifest; nothing when the feed offers no newer version for "linux-x86_64".
std::expected<std::optional<UpdateOffer>, std::string> parse_update_manifest(std::string_view manifest,
    std::string_view running_version);

// Verifies a minisign signature (legacy "Ed" or prehashed "ED") and its trusted comment.
// `public_key_base64` is the Base64 of the whole public-key file text, as configured.
std::expected<void, std::string> verify_minisign(std::string_view public_key_base64, std::string_view signature_text,
    std::string_view message);

std::optional<std::string> base64_decode(std::string_view text);

} // namespace mz::shell
