#pragma once
// Small file helpers shared by the MP4 writer and the receipts.
#include "platform/fs/file_ops.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace mz::window_capture {

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The whole file's bytes.
platform::SysResult<std::string> read_whole_file(const std::filesystem::path& path);

} // namespace mz::window_capture
