/*
 * Parses the release manifest, fetches over HTTPS through a libcurl loaded at run time, and checks
 * minisign signatures with libsodium. parse_update_manifest yields an UpdateOffer only when the
 * feed's "a.b.c" version beats the running one. CurlFetcher::fetch_into streams a body through
 * write_body into a caller's sink under byte, time and stall limits, and fetch gathers that body
 * in memory. verify_minisign and verify_minisign_file both go through verify_signed, which matches
 * key ids, checks the signature over the message or its BLAKE2b digest, then checks the global
 * signature over the trusted comment. load_curl resolves libcurl once per process and keeps the
 * result for the rest of the run.
 */
#include "shell/updater.hpp"

#include "lib/json_input.hpp"
#include "lib/text.hpp"

#include <array>
#include <charconv>
#include <curl/curl.h>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sstream>
#include <vector>

namespace mz::shell {

namespace {

// Accepts exactly three decimal parts joined by dots, with nothing after them. "1.2.3" gives
// {1,2,3}, while "1.2", "1.2.3-beta" and "1..3" give nothing. A part too large for long also gives
// nothing, because from_chars then reports an error.
std::optional<std::array<long, 3>> parse_version(std::string_view text)
{
    std::array<long, 3> parts {};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec != std::errc() || next == p)
            return std::nullopt;
        p = next;
        if (i < 2) {
            if (p == end || *p != '.')
                return std::nullopt;
            ++p;
        }
    }
    return p == end ? std::optional(parts) : std::nullopt;
}

// Splits on '\n' and drops one trailing '\r' per line, so "a\r\nb\n" gives {"a","b"}. A final
// newline adds no empty line, but a blank line inside the text stays as an empty view. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

} // namespace

// Decoding never lengthens the data, so an output buffer the size of the input is always enough;
// it is then trimmed to the decoded length. Newlines, carriage returns and spaces in the text are
// skipped. An invalid character or bad padding gives nothing.
std::optional<std::string> base64_decode(std::string_view text)
{
    if (sodium_init() < 0)
        return std::nullopt;
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\n\r ", &len,
            nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string bounded_prefix(std::string_view raw, std::size_t limit)
{
    // Only the head is looked at: a replaced byte grows to three, so a little more than the limit is taken.
    auto text = replace_invalid_utf8(raw.substr(0, limit + 4));
    // Text that already fits, after invalid bytes are replaced, is returned whole and unmarked.
    if (text.size() <= limit)
        return text;
    std::size_t cut = 0;
    // Moves forward one whole UTF-8 sequence at a time while the next one still fits. With limit 4
    // and text "abcé…", the cut goes 1, 2, 3, then stops because 3 + 2 > 4, giving "abc" followed
    // by the mark.
    for (int n; cut < text.size() && cut + (n = utf8_sequence(text, cut)) <= limit;)
        cut += n;
    return text.substr(0, cut) + "…";
}

// A malformed version on either side gives false. std::array compares element by element in order,
// so 1.10.0 is newer than 1.9.9.
bool version_is_newer(std::string_view offered, std::string_view running)
{
    auto a = parse_version(offered);
    auto b = parse_version(running);
    return a && b && *a > *b;
}

namespace {

using nlohmann::json;

// A string member that may be absent (then empty); any other type makes the manifest malformed.
std::expected<std::string, std::string> string_member(const json& object, const char* key, std::string_view where)
{
    // An absent key counts as an empty string. The caller must check presence separately if it
    // needs the key, as is done for "signature".
    auto it = object.find(key);
    if (it == object.end())
        return std::string();
    if (!it->is_string())
        return std::unexpected("update manifest is malformed: " + std::string(where) + key + " is not a string");
    return it->get<std::string>();
}

} // namespace

std::expected<std::optional<UpdateOffer>, std::string> parse_update_manifest(std::string_view manifest, std::string_view running_version)
{
    // Only over-deep nesting is reported by its own error. Any other parse failure leaves a null
    // root, which the object check below rejects as plainly malformed.
    auto parsed = parse_outside_json(manifest);
    if (!parsed && parsed.error() == JsonInputError::TooDeep)
        return std::unexpected("update manifest is malformed: " + json_input_error_text(parsed.error()));
    json root = parsed ? std::move(*parsed) : json();
    if (!root.is_object() || !root.contains("version") || !root["version"].is_string())
        return std::unexpected(std::string("update manifest is malformed"));
    std::string version = root["version"];
    // A leading "v" is tolerated, so "v1.4.0" becomes "1.4.0", and the offer carries the stripped
    // form.
    if (version.starts_with('v'))
        version.erase(0, 1);
    if (!parse_version(version))
        return std::unexpected("update manifest names an invalid version: " + bounded_prefix(version, kQuotedVersionLimit));
    // An equal or older version, or an unparsable running version, is a success with no offer.
    // This is decided before the other fields are read, so a stale release is never judged by
    // them.
    if (!version_is_newer(version, running_version))
        return std::optional<UpdateOffer> {};
    auto date = string_member(root, "pub_date", "");
    auto notes = string_member(root, "notes", "");
    if (!date)
        return std::unexpected(date.error());
    if (!notes)
        return std::unexpected(notes.error());
    auto platforms = root.find("platforms");
    if (platforms == root.end() || !platforms->is_object() || !platforms->contains("linux-x86_64"))
        return std::unexpected(std::string("update manifest has no package for linux-x86_64"));
    // contains() was checked above, so operator[] only reads the entry here and never inserts a
    // null one.
    const auto& entry = (*platforms)["linux-x86_64"];
    const std::unexpected<std::string> malformed_entry("update manifest entry for linux-x86_64 is malformed");
    if (!entry.is_object())
        return malformed_entry;
    auto url = string_member(entry, "url", "linux-x86_64.");
    auto signature_text = string_member(entry, "signature", "linux-x86_64.");
    // string_member would turn a missing signature into an empty string, so presence is checked on
    // its own. The package address must be https.
    if (!url || !signature_text || !url->starts_with("https://") || !entry.contains("signature"))
        return malformed_entry;
    // The manifest carries the whole signature file Base64-encoded. The decoded text is what
    // verify_signed later reads line by line.
    auto signature = base64_decode(*signature_text);
    if (!signature)
        return std::unexpected(std::string("update signature is not Base64"));
    return std::optional(UpdateOffer { version, *date, *notes, *url, *signature });
}

namespace {

// The package a signature is checked against: in memory, or a saved file.
struct SignedMessage {
    // Used when `file` is null; otherwise the file is read and these bytes are ignored.
    std::string_view bytes;
    const std::filesystem::path* file = nullptr;
};

std::string read_back_error(const std::filesystem::path& file)
{
    // Reads errno, so it must be called before any other system call can change it.
    return "the update could not be read back: " + file.string() + ": " + std::strerror(errno);
}

// The BLAKE2b-512 digest a prehashed signature signs; a file is read in pieces, never whole.
std::expected<void, std::string> message_digest(const SignedMessage& message, unsigned char (&digest)[crypto_generichash_BYTES_MAX])
{
    if (!message.file) {
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.bytes.data()),
            message.bytes.size(), nullptr, 0);
        return {};
    }
    int fd = ::open(message.file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(read_back_error(*message.file));
    // The digest length is sizeof digest, crypto_generichash_BYTES_MAX bytes, for both the
    // streamed hash and the one-shot hash above.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sizeof digest);
    // A single 1 MiB buffer is reused, so memory stays flat whatever the package size.
    std::vector<unsigned char> piece(1 << 20);
    for (;;) {
        auto n = ::read(fd, piece.data(), piece.size());
        // A read interrupted by a signal is retried rather than treated as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Built before close so that errno still names the read's failure.
            auto error = read_back_error(*message.file);
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0)
            break;
        crypto_generichash_update(&state, piece.data(), std::size_t(n));
    }
    ::close(fd);
    crypto_generichash_final(&state, digest, sizeof digest);
    return {};
}

// A legacy (not prehashed) signature signs the whole message: a file is mapped, not copied.
std::expected<int, std::string> verify_whole(const SignedMessage& message, const unsigned char* signature, const unsigned char* pk)
{
    if (!message.file)
        return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.bytes.data()),
            message.bytes.size(), pk);
    int fd = ::open(message.file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        auto error = read_back_error(*message.file);
        if (fd >= 0)
            ::close(fd);
        return std::unexpected(error);
    }
    // An empty file is not mapped, since a zero-length mmap fails. It is verified as a null
    // pointer with length 0 instead.
    auto size = std::size_t(info.st_size);
    void* mapped = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    ::close(fd);
    if (mapped == MAP_FAILED)
        return std::unexpected(read_back_error(*message.file));
    int verified = crypto_sign_verify_detached(signature, static_cast<const unsigned char*>(mapped), size, pk);
    if (mapped)
        ::munmap(mapped, size);
    return verified;
}

std::expected<void, std::string> verify_signed(std::string_view public_key_base64, std::string_view signature_text,
    const SignedMessage& message)
{
    if (sodium_init() < 0)
        return std::unexpected(std::string("signature library unavailable"));
    if (public_key_base64.empty())
        return std::unexpected(std::string("update public key is not configured"));
    auto key_file = base64_decode(public_key_base64);
    if (!key_file)
        return std::unexpected(std::string("update public key is malformed"));
    auto key_lines = lines_of(*key_file);
    if (key_lines.size() < 2)
        return std::unexpected(std::string("update public key is malformed"));
    auto key = base64_decode(key_lines[1]);
    if (!key || key->size() != 42 || key->substr(0, 2) != "Ed")
        return std::unexpected(std::string("update public key is malformed"));

    auto sig_lines = lines_of(signature_text);
    if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: "))
        return std::unexpected(std::string("update signature is malformed"));
    auto sig = base64_decode(sig_lines[1]);
    auto global = base64_decode(sig_lines[3]);
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return std::unexpected(std::string("update signature is malformed"));
    // Bytes 2 to 9 are the key id. A mismatch gets its own message, ahead of any cryptographic
    // check.
    if (sig->substr(2, 8) != key->substr(2, 8))
        return std::unexpected(std::string("update signature was made with another key"));

    auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
    auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    int verified;
    // "ED" signs the 64-byte BLAKE2b digest of the package, while "Ed" signs the package bytes
    // themselves.
    if (sig->substr(0, 2) == "ED") {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        if (auto hashed = message_digest(message, digest); !hashed)
            return hashed;
        verified = crypto_sign_verify_detached(signature, digest, sizeof digest, pk);
    } else if (sig->substr(0, 2) == "Ed") {
        auto whole = verify_whole(message, signature, pk);
        if (!whole)
            return std::unexpected(whole.error());
        verified = *whole;
    } else {
        return std::unexpected(std::string("update signature uses an unknown algorithm"));
    }
    // libsodium returns 0 only for a valid signature.
    if (verified != 0)
        return std::unexpected(std::string("update signature does not verify"));

    // 17 is the length of "trusted comment: ", so only the comment text is kept.
    auto trusted = sig_lines[2].substr(17);
    // The global signature covers the 64 signature bytes followed by the comment text. This ties
    // the comment to this exact signature.
    std::string signed_comment = sig->substr(10, 64) + std::string(trusted);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
            reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(), pk)
        != 0)
        return std::unexpected(std::string("update signature's trusted comment does not verify"));
    return {};
}

} // namespace

std::expected<void, std::string> verify_minisign(std::string_view public_key_base64, std::string_view signature_text,
    std::string_view message)
{
    // The message is passed as a view and is read during this call only.
    return verify_signed(public_key_base64, signature_text, SignedMessage { message });
}

std::expected<void, std::string> verify_minisign_file(std::string_view public_key_base64, std::string_view signature_text,
    const std::filesystem::path& file)
{
    // The path is held by pointer, valid for the length of this call.
    return verify_signed(public_key_base64, signature_text, SignedMessage { {}, &file });
}

namespace {

// libcurl and the TLS, LDAP, SSH and other libraries it brings are loaded on the first update fetch
// rather than with the program: linked in, they cost every launch some tens of milliseconds before main.
struct Curl {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
};

// The functions, or why they cannot be had.
std::expected<const Curl*, std::string> load_curl()
{
    // Thread-safe one-time setup. The initial error stays in place when dlopen succeeds but any of
    // the six symbols is missing.
    static std::once_flag once;
    static std::expected<Curl, std::string> curl = std::unexpected(std::string("libcurl.so.4 lacks a function"));
    std::call_once(once, [] {
        // RTLD_NOW resolves everything at load time, so failures show up here and not in the
        // middle of a transfer. RTLD_LOCAL keeps libcurl's symbols out of the global namespace.
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            curl = std::unexpected(std::string(why ? why : "libcurl.so.4 cannot be loaded"));
            return;
        }
        // Casts the dlsym result to the exact pointer type of the slot it fills.
        auto symbol = [library](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
            return slot != nullptr;
        };
        Curl c {};
        if (symbol(c.easy_init, "curl_easy_init") && symbol(c.easy_setopt, "curl_easy_setopt")
            && symbol(c.easy_perform, "curl_easy_perform") && symbol(c.easy_cleanup, "curl_easy_cleanup")
            && symbol(c.easy_getinfo, "curl_easy_getinfo") && symbol(c.easy_strerror, "curl_easy_strerror"))
            curl = c; // the library stays loaded for the rest of the run
    });
    // Success or failure is cached for good: a failed load is never retried during the run.
    if (!curl)
        return std::unexpected(curl.error());
    return &*curl;
}

// A transfer is abandoned once it has averaged under 1 byte per second for this many seconds.
constexpr int kStalledSeconds = 60;

// State shared with write_body through CURLOPT_WRITEDATA. It lives on fetch_into's stack for the
// length of easy_perform.
struct Transfer {
    std::uint64_t received = 0;
    std::uint64_t max_bytes;
    bool too_large = false;
    bool refused = false; // the sink could not keep a piece
    const UpdateFetcher::BodySink& sink;
    UpdateFetcher::Progress on_chunk;
    const Curl* api;
    CURL* curl;
    bool started = false;
};

// Returning less than the piece's length makes curl abort with a write error. too_large and
// refused tell fetch_into which cause it was.
size_t write_body(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    auto n = size * count;
    // Example: with a 1 MiB cap (1,048,576), 1,048,000 already received and a 1,000-byte piece,
    // the sum 1,049,000 exceeds the cap, so the whole piece is rejected.
    if (t->received + n > t->max_bytes) {
        t->too_large = true;
        return 0; // ends the transfer
    }
    // The first piece first reports the announced length, with -1 (unknown) becoming nullopt, as a
    // call with chunk 0. Every piece is then reported before the sink sees it.
    if (t->on_chunk) {
        if (!t->started) {
            curl_off_t total = -1;
            t->api->easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
            t->on_chunk(total >= 0 ? std::optional<std::uint64_t>(std::uint64_t(total)) : std::nullopt, 0);
            t->started = true;
        }
        t->on_chunk(std::nullopt, n);
    }
    if (!t->sink(std::string_view(data, n))) {
        t->refused = true;
        return 0;
    }
    // Only bytes the sink accepted count toward the cap.
    t->received += n;
    return n;
}

} // namespace

// The body grows in memory, bounded by limits.max_bytes as enforced in fetch_into.
std::expected<std::string, std::string> UpdateFetcher::fetch(const std::string& url, FetchLimits limits, Progress on_chunk)
{
    std::string body;
    auto fetched = fetch_into(
        url, limits,
        [&body](std::string_view piece) {
            body.append(piece);
            return true;
        },
        std::move(on_chunk));
    if (!fetched)
        return std::unexpected(fetched.error());
    return body;
}

std::expected<void, std::string> CurlFetcher::fetch_into(const std::string& url, FetchLimits limits, const BodySink& sink,
    Progress on_chunk)
{
    // Checked before libcurl is loaded, so a bad address never triggers the load.
    if (!url.starts_with("https://"))
        return std::unexpected("refusing a non-HTTPS update address: " + url);
    auto loaded = load_curl();
    if (!loaded)
        return std::unexpected("curl unavailable: " + loaded.error());
    const Curl* api = *loaded;
    CURL* curl = api->easy_init();
    if (!curl)
        return std::unexpected(std::string("curl unavailable"));
    Transfer transfer { .max_bytes = limits.max_bytes, .sink = sink, .on_chunk = std::move(on_chunk), .api = api, .curl = curl };
    api->easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Limiting redirects to https as well keeps a redirect from dropping to plain HTTP.
    api->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    api->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    api->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    api->easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to match the host name.
    api->easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_certificate_authorities.empty())
        api->easy_setopt(curl, CURLOPT_CAINFO, m_certificate_authorities.c_str());
    // An HTTP status of 400 or above fails the transfer, so an error page never reaches the sink
    // as the body.
    api->easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    api->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
    api->easy_setopt(curl, CURLOPT_TIMEOUT, long(limits.time_limit.count()));
    // Rejects early when the server announces a larger length. write_body still catches bodies
    // with no length or a false one.
    api->easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.max_bytes));
    // A transfer that stalls ends well before a long time limit would end it.
    api->easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api->easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(kStalledSeconds));
    // Taken just before the transfer, so the time-limit test below measures the transfer itself.
    const auto began = std::chrono::steady_clock::now();
    api->easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    api->easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    auto rc = api->easy_perform(curl);
    // Cleanup comes first. The Transfer flags read below are plain fields and stay valid.
    api->easy_cleanup(curl);
    // Checked first, because a sink's refusal reaches curl as a write error and rc alone would not
    // say so.
    if (transfer.refused)
        return std::unexpected(std::string("update download failed: the download could not be saved"));
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected("update download failed: larger than " + std::to_string(limits.max_bytes) + " bytes");
    // curl's clock may end the transfer a moment before ours sees the time limit pass; a stall needs far
    // longer without a byte, so a time-out within a second of the limit is the limit.
    if (rc == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() - began >= limits.time_limit - std::chrono::seconds(1))
        return std::unexpected("update download failed: not done within " + std::to_string(limits.time_limit.count()) + " s");
    // A time-out well before the limit can only be the stall rule. Example: with the 30-minute
    // package limit, a time-out after 75 s is reported as 60 s with nothing received.
    if (rc == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected("update download failed: nothing received for " + std::to_string(kStalledSeconds) + " s");
    // Any other curl failure is reported with curl's own description.
    if (rc != CURLE_OK)
        return std::unexpected(std::string("update download failed: ") + api->easy_strerror(rc));
    return {};
}

} // namespace mz::shell
