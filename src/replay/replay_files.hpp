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

} // namespace mz::window_capture
