#pragma once
// Recorded session videos for the web view: GET/HEAD of /analysis/<id> answers
// <data root>/sessions/<id>/video.mp4, one byte range per request of at most 1,024,000 bytes, and every
// failure as a small fixed JSON body. Transport-free: the shell's web-view glue turns a MediaResponse into
// its own response (streaming the file region, never loading a whole video into memory).
#include "lib/guarded.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mz::media_protocol {

// The data root for the scheme: empty until the setup stores it once.
struct ManagedMediaRoot {
    Guarded<std::optional<std::filesystem::path>> root;
};
std::shared_ptr<ManagedMediaRoot> new_managed_media_root();

// Fails with "managed media state is unavailable" when the cell's lock is poisoned.
std::expected<void, std::string> set_managed_media_root(ManagedMediaRoot& cell, std::filesystem::path root);

struct MediaRequest {
    std::string method; // "GET", "HEAD", ...
    std::string path; // URI path, no query
    std::optional<std::string> range; // the first Range header
};

// An open file and the region of it to send. Owns the descriptor.
class FileRegion {
public:
    FileRegion(int fd, std::uint64_t offset, std::uint64_t length);
    FileRegion(FileRegion&& other) noexcept;
    FileRegion& operator=(FileRegion&& other) noexcept;
    ~FileRegion();
    int fd() const { return m_fd; }
    std::uint64_t offset() const { return m_offset; }
    std::uint64_t length() const { return m_length; }
    // Gives up ownership of the descriptor.
    int release();
    // Reads the whole region (tests and small answers).
    std::expected<std::string, std::string> read_all() const;

private:
    int m_fd;
    std::uint64_t m_offset, m_length;
};

struct MediaResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // in the order they are sent
    std::string body; // JSON error bodies
    std::optional<FileRegion> file; // the video bytes (absent for HEAD and errors)
};

inline constexpr std::string_view kRequestErrorBody = R"({"schema_version":"managed_video_request_error.v1","error":"invalid_analysis_ref"})";
inline constexpr std::string_view kUnavailableBody =
    R"({"schema_version":"managed_video_unavailable.v1","availability":"unavailable","reason":"managed_video_unavailable"})";

MediaResponse serve_managed_video(ManagedMediaRoot& cell, const MediaRequest& request);

// "bytes=a-b", "bytes=a-", "bytes=-n"; both ends inclusive. nullopt when invalid for this length.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view value, std::uint64_t length);

MediaResponse managed_video_error_response(int status, std::string_view body);

} // namespace mz::media_protocol
