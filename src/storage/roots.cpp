#include "storage/roots.hpp"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace mz::storage {
namespace fs = std::filesystem;
using platform::FileKind;

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    std::size_t len;
    unsigned min;
    unsigned cp;
    if ((lead & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = lead & 0x07;
    } else {
        return 0;
    }
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// The code point of a valid sequence.
char32_t decode(std::string_view seq)
{
    auto b = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(seq[k])); };
    switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string strip_trailing_slashes(std::string text)
{
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

std::string path_text(const fs::path& path)
{
    const std::string& raw = path.native();
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (std::size_t len = utf8_sequence(raw, i)) {
            out.append(raw, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text)
{
    // Leading: step forward over whole sequences.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = utf8_sequence(text, begin);
        if (len == 0 || !is_unicode_space(decode(text.substr(begin, len))))
            break;
        begin += len;
    }
    // Trailing: find the start of the last sequence by skipping continuation bytes.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        std::size_t len = utf8_sequence(text, start);
        if (len != end - start || !is_unicode_space(decode(text.substr(start, len))))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::expected<void, std::string> validate_storage_root(const fs::path& root, const StorageIo& io)
{
    if (!root.native().starts_with('/'))
        return std::unexpected(std::string("storage_location.not_absolute"));
    // NB: the system would see a path with a NUL byte cut short, so it names no folder that can be made.
    if (root.native().find('\0') != std::string::npos)
        return std::unexpected(std::string("storage_location.create_failed"));
    auto info = io.fs->stat(root, platform::FollowLinks::Yes);
    if (info && info->kind != FileKind::Directory)
        return std::unexpected(std::string("storage_location.not_a_directory"));
    if (!info && !io.fs->create_dirs(root))
        return std::unexpected(std::string("storage_location.create_failed"));

    auto probe = root / (".mirelo-zandit-write-probe-" + std::to_string(::getpid()));
    auto fd = io.file_ops->open(probe, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!fd)
        return std::unexpected(std::string("storage_location.not_writable"));
    static constexpr std::string_view kProbe = "probe";
    auto written = io.file_ops->write_all(*fd, std::as_bytes(std::span(kProbe.data(), kProbe.size())));
    auto closed = io.file_ops->close(*fd);
    (void)io.file_ops->unlink(probe);
    if (!written || !closed)
        return std::unexpected(std::string("storage_location.not_writable"));
    return {};
}

fs::path display_root_path(const fs::path& path)
{
    return path;
}

std::string root_compare_key(const fs::path& path)
{
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    return strip_trailing_slashes(ec ? path.native() : canonical.native());
}

bool same_storage_root(const fs::path& a, const fs::path& b)
{
    return root_compare_key(a) == root_compare_key(b);
}

std::vector<std::string> root_components(const fs::path& path)
{
    std::string key = root_compare_key(path);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = key.find('/', start);
        parts.push_back(key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            return parts;
        start = slash + 1;
    }
}

bool root_is_nested_under(const fs::path& outer, const fs::path& inner)
{
    auto o = root_components(outer);
    auto i = root_components(inner);
    if (o.size() >= i.size())
        return false;
    return std::equal(o.begin(), o.end(), i.begin());
}

std::string format_utc_timestamp(std::int64_t unix_seconds)
{
    std::time_t t = std::time_t(unix_seconds < 0 ? 0 : unix_seconds);
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
        tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

std::string utc_timestamp_now(const platform::Clock& clock)
{
    return format_utc_timestamp(clock.utc_now_ms() / 1000);
}

platform::SysResult<std::vector<TreeFile>> list_tree_files(const fs::path& root, platform::StorageFs& sfs)
{
    auto root_info = sfs.stat(root, platform::FollowLinks::Yes);
    if (!root_info)
        return std::unexpected(root_info.error());
    std::vector<TreeFile> files;
    std::vector<fs::path> stack { root };
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        auto entries = sfs.list_dir(dir);
        if (!entries)
            return std::unexpected(entries.error());
        for (auto& entry : *entries) {
            if (entry.info.kind == FileKind::Directory) {
                if (entry.info.device == root_info->device)
                    stack.push_back(dir / entry.name);
            } else if (entry.info.kind == FileKind::Regular) {
                files.push_back(TreeFile { dir / entry.name, entry.info.size });
            }
        }
    }
    return files;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t tree_size_bytes(const fs::path& root, platform::StorageFs& sfs)
{
    auto files = list_tree_files(root, sfs);
    if (!files)
        return 0;
    std::uint64_t total = 0;
    for (const auto& file : *files)
        total = saturating_add(total, file.size);
    return total;
}

} // namespace mz::storage
