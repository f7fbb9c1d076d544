/*
 * Appends one web-UI entry per call to logs/frontend.log under the data root, creating the folder
 * first and rotating the file to frontend.log.1 once it is larger than 0x3FFFF bytes. Each entry
 * is clamped, flattened by clean_frontend_log_entry and passed through redact_secrets, then ends
 * in a line feed, so it lands as a single line.
 */
#include "lib/frontend_log.hpp"

#include "lib/atomic_file.hpp"
#include "lib/native_log.hpp"
#include "lib/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace mz {

std::string clean_frontend_log_entry(std::string_view entry)
{
    auto cleaned = clamp_reason_text(entry);
    // clamp_reason_text keeps tabs and line feeds, so they are blanked here along with carriage
    // returns.
    for (char& c : cleaned)
        if (c == '\n' || c == '\t' || c == '\r')
            c = ' ';
    return cleaned;
}

std::expected<void, std::string> append_frontend_log(const std::filesystem::path& data_root, std::string_view entry,
    platform::FileOps& ops)
{
    auto dir = data_root / "logs";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected("frontend_log.dir_create_failed");
    auto file = dir / "frontend.log";

    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && st.st_size > 0x3FFFF) {
        auto rotated = file;
        rotated += ".1";
        // A failed rotation returns before anything is written, so the entry is not appended to
        // the oversized file.
        if (!replace_file(file, rotated, ops))
            return std::unexpected("frontend_log.rotate_failed");
    }

    auto line = redact_secrets(clean_frontend_log_entry(entry));
    line += '\n';
    auto fd = ops.open(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!fd)
        return std::unexpected("frontend_log.open_failed");
    auto written = ops.write_all(*fd, std::as_bytes(std::span(line.data(), line.size())));
    (void)ops.close(*fd);
    if (!written)
        return std::unexpected("frontend_log.write_failed");
    return {};
}

} // namespace mz
