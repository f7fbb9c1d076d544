/*
 * Reads the generated asset table: asset_get binary-searches the records by key, checks the stored
 * range against the blob and Brotli-decodes that stream on every call, with no cache.
 * script_hashes gives the global hashes followed by one page's own, and asset_keys lists the
 * records in table order.
 */
#include "app_config/asset_table.hpp"

#include "app_config/asset_table_data.hpp"

#include <algorithm>
#include <brotli/decode.h>

namespace mz::app_config {

using generated::asset_table_data;

std::optional<std::string> brotli_decode(std::string_view stream)
{
    auto* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder)
        return std::nullopt;
    std::string out;
    out.reserve(stream.size());
    auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
    std::size_t avail_in = stream.size();
    uint8_t buffer[4096];
    BrotliDecoderResult result;
    // Decodes through a 4 KiB buffer, appending each chunk, until the decoder stops asking for
    // more output; a truncated stream ends asking for more input and so fails the check below.
    do {
        uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(decoder, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(decoder);
    // Trailing bytes after the end of the stream also count as damage.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
        return std::nullopt;
    return out;
}

std::optional<std::string> asset_get(std::string_view key)
{
    auto data = asset_table_data();
    // lower_bound needs the records sorted by key in byte order; with a key listed twice the first
    // record is used.
    auto it = std::lower_bound(data.assets.begin(), data.assets.end(), key,
        [](const generated::AssetRecord& r, std::string_view k) { return r.key < k; });
    if (it == data.assets.end() || it->key != key)
        return std::nullopt;
    // A record whose range runs past the blob counts as a miss rather than reading outside it.
    if (it->offset + it->size > data.blob.size())
        return std::nullopt;
    return brotli_decode(std::string_view(reinterpret_cast<const char*>(data.blob.data()) + it->offset, it->size));
}

std::vector<std::string_view> script_hashes(std::string_view page_key)
{
    auto data = asset_table_data();
    std::vector<std::string_view> out(data.global_hashes.begin(), data.global_hashes.end());
    auto it = std::lower_bound(data.page_hashes.begin(), data.page_hashes.end(), page_key,
        [](const generated::PageHashRecord& r, std::string_view k) { return r.page_key < k; });
    if (it != data.page_hashes.end() && it->page_key == page_key)
        out.insert(out.end(), it->hashes.begin(), it->hashes.end());
    return out;
}

std::vector<std::string_view> asset_keys()
{
    std::vector<std::string_view> out;
    for (const auto& r : asset_table_data().assets)
        out.push_back(r.key);
    return out;
}

} // namespace mz::app_config
