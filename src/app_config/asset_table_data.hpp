#pragma once
// Layout of the generated asset table (written by tools/asset_table_gen). Exactly one generated library
// providing asset_table_data() is linked into a program: the real web UI export, or a test fixture.
#include <cstddef>
#include <span>
#include <string_view>

namespace mz::app_config::generated {

struct AssetRecord {
    std::string_view key; // "/index.html", "/_next/static/chunks/x.js", ...
    std::size_t offset; // of the Brotli stream in the blob
    std::size_t size;
};

struct PageHashRecord {
    std::string_view page_key;
    std::span<const std::string_view> hashes;
};

struct AssetTableData {
    std::span<const AssetRecord> assets; // sorted by key, byte order
    std::span<const std::string_view> global_hashes;
    std::span<const PageHashRecord> page_hashes; // sorted by page key
    std::span<const unsigned char> blob;
};

AssetTableData asset_table_data();

} // namespace mz::app_config::generated
