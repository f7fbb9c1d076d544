#pragma once
// Small file helpers shared by the MP4 writer and the receipts.
#include "lib/text.hpp"
#include "platform/fs/file_ops.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace mz::window_capture {

using mz::is_valid_utf8;

// The whole file's bytes.
platform::SysResult<std::string> read_whole_file(const std::filesystem::path& path);

// Takes back a published clip whose receipt did not reach its name, so a retry writes both again
// instead of finding the clip alone: removes it, syncs its folder and logs the result.
void withdraw_clip(const std::filesystem::path& clip, platform::FileOps& ops);

} // namespace mz::window_capture
