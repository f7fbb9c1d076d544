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
    // Takes each piece of the body as it arrives; false ends the transfer (the receiver could not keep it).
    using BodySink = std::function<bool(std::string_view piece)>;
    // Sees the total length first (nullopt when unknown), then each piece's length.
    using Progress = std::function<void(std::optional<std::uint64_t> total, std::uint64_t chunk)>;

    virtual ~UpdateFetcher() = default;
    // Hands the body of `url` to `sink` as it arrives, failing once it passes `limits`; `on_chunk` may
    // be empty.
    virtual std::expected<void, std::string> fetch_into(const std::string& url, FetchLimits limits, const BodySink& sink,
        Progress on_chunk) = 0;
    // The whole body in memory: for the feed's manifest, which its limits keep small.
    std::expected<std::string, std::string> fetch(const std::string& url, FetchLimits limits, Progress on_chunk = nullptr);
};

// libcurl with certificate and host-name checks; refuses every scheme but https.
class CurlFetcher final : public UpdateFetcher {
public:
    // `certificate_authorities`: a CA bundle file trusted instead of the system's (empty: the system's).
    explicit CurlFetcher(std::string certificate_authorities = {})
        : m_certificate_authorities(std::move(certificate_authorities))
    {
    }
    std::expected<void, std::string> fetch_into(const std::string& url, FetchLimits limits, const BodySink& sink,
        Progress on_chunk) override;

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
// The same for the package saved in `file`, read in pieces for a prehashed signature.
std::expected<void, std::string> verify_minisign_file(std::string_view public_key_base64, std::string_view signature_text,
    const std::filesystem::path& file);

// At most `limit` bytes of `raw` as valid UTF-8, cut at a character boundary and marked with "…" when
// cut: for texts from outside quoted in errors.
std::string bounded_prefix(std::string_view raw, std::size_t limit);
// How much of a malformed version an error quotes.
inline constexpr std::size_t kQuotedVersionLimit = 40;

std::optional<std::string> base64_decode(std::string_view text);

} // namespace mz::shell
