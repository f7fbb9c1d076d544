// Turns the web UI's static export into the embedded asset table: every file Brotli-compressed (identical
// files stored once) in one blob, a key-sorted index, the SHA-256 hashes of every script file and of every
// inline script of each page, for the pages' content-security policy.
//
// usage: mz_asset_table_gen <export folder> <output folder>
// writes <output>/assets.bin and <output>/asset_table_data.cpp
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string compress(const std::string& data)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0)
        size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
            reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()))) {
        std::cerr << "brotli compression failed\n";
        std::exit(1);
    }
    out.resize(size);
    return out;
}

std::string sha256_base64(const std::string& data)
{
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64] = {};
    int n = EVP_EncodeBlock(b64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), std::size_t(n)) + "'";
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The text of each <script> element without a src attribute, in page order.
std::vector<std::string> inline_scripts(const std::string& html)
{
    std::vector<std::string> out;
    std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        auto after = pos + 7;
        if (after < low.size() && low[after] != '>' && !std::isspace(static_cast<unsigned char>(low[after]))) {
            pos = after;
            continue;
        }
        auto open_end = low.find('>', after);
        if (open_end == std::string::npos)
            break;
        std::string attrs = low.substr(after, open_end - after);
        auto close = low.find("</script", open_end + 1);
        if (close == std::string::npos)
            break;
        bool has_src = attrs.find(" src=") != std::string::npos || attrs.find("\tsrc=") != std::string::npos
            || attrs.find("\nsrc=") != std::string::npos;
        if (!has_src)
            out.push_back(html.substr(open_end + 1, close - open_end - 1));
        pos = close + 8;
    }
    return out;
}

std::string cpp_string(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: mz_asset_table_gen <export folder> <output folder>\n";
        return 2;
    }
    fs::path dist = argv[1];
    fs::path out_dir = argv[2];
    fs::create_directories(out_dir);

    struct Entry {
        std::string key;
        std::size_t offset, size;
    };
    std::vector<Entry> entries;
    std::vector<std::string> global_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    std::map<std::string, std::pair<std::size_t, std::size_t>> stored; // content → stream
    std::string blob;

    std::vector<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(dist))
        if (e.is_regular_file())
            files.push_back(e.path());
    std::sort(files.begin(), files.end());

    for (const auto& file : files) {
        std::string key = "/" + fs::relative(file, dist).generic_string();
        // Build metadata of the export itself is not served.
        if (key.ends_with(".map"))
            continue;
        std::string content = read_file(file);
        auto it = stored.find(content);
        if (it == stored.end()) {
            auto packed = compress(content);
            while (blob.size() % 4)
                blob += '\0';
            it = stored.emplace(content, std::make_pair(blob.size(), packed.size())).first;
            blob += packed;
        }
        entries.push_back({ key, it->second.first, it->second.second });
        if (key.ends_with(".js") || key.ends_with(".mjs"))
            global_hashes.push_back(sha256_base64(content));
        if (key.ends_with(".html")) {
            auto& list = page_hashes[key];
            for (const auto& script : inline_scripts(content))
                list.push_back(sha256_base64(script));
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

    std::ofstream(out_dir / "assets.bin", std::ios::binary) << blob;

    std::ofstream cpp(out_dir / "asset_table_data.cpp");
    cpp << "// Generated by mz_asset_table_gen from the web UI export. Do not edit.\n"
        << "#include \"app_config/asset_table_data.hpp\"\n\n"
        << "asm(\".section .rodata\\n.balign 16\\n.global mz_asset_blob\\nmz_asset_blob:\\n.incbin "
        << "\\\"" << (fs::absolute(out_dir) / "assets.bin").string() << "\\\""
        << "\\n.previous\\n\");\n"
        << "extern \"C\" const unsigned char mz_asset_blob[];\n\n"
        << "namespace mz::app_config::generated {\n\n";
    cpp << "static const AssetRecord kAssetRecords[] = {\n";
    for (const auto& e : entries)
        cpp << "    { " << cpp_string(e.key) << ", " << e.offset << ", " << e.size << " },\n";
    cpp << "};\n";
    cpp << "static const std::string_view kGlobal[] = {\n";
    for (const auto& h : global_hashes)
        cpp << "    " << cpp_string(h) << ",\n";
    if (global_hashes.empty())
        cpp << "    \"\",\n";
    cpp << "};\n";
    int page_index = 0;
    for (const auto& [key, list] : page_hashes) {
        cpp << "static const std::string_view kPage" << page_index++ << "[] = {";
        for (const auto& h : list)
            cpp << " " << cpp_string(h) << ",";
        if (list.empty())
            cpp << " \"\"";
        cpp << " };\n";
    }
    cpp << "static const PageHashRecord kPageRecords[] = {\n";
    page_index = 0;
    for (const auto& [key, list] : page_hashes)
        cpp << "    { " << cpp_string(key) << ", { kPage" << page_index++ << ", " << list.size() << " } },\n";
    cpp << "};\n\n";
    cpp << "AssetTableData asset_table_data()\n{\n"
        << "    return { { kAssetRecords, " << entries.size() << " },\n"
        << "        { kGlobal, " << global_hashes.size() << " },\n"
        << "        { kPageRecords, " << page_hashes.size() << " },\n"
        << "        { mz_asset_blob, " << blob.size() << " } };\n}\n\n"
        << "} // namespace mz::app_config::generated\n";
    std::cout << entries.size() << " assets, " << stored.size() << " streams, " << blob.size() << " bytes stored\n";
    return 0;
}
