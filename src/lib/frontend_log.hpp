#pragma once
// Body of the desktop command `desktop_append_frontend_log`: appends the web UI's line to
// `<data root>/logs/frontend.log`, rotating to frontend.log.1 above 0x3FFFF bytes.
#include "platform/fs/file_ops.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mz {

// Returns nothing or one of "frontend_log.dir_create_failed", "frontend_log.rotate_failed",
// "frontend_log.open_failed", "frontend_log.write_failed". Runs on the command thread only.
std::expected<void, std::string> append_frontend_log(const std::filesystem::path& data_root, std::string_view entry,
    platform::FileOps& ops = platform::system_file_ops());

// The entry as written: clamp_reason_text, then line feeds, tabs and carriage returns become blanks.
std::string clean_frontend_log_entry(std::string_view entry);

} // namespace mz
