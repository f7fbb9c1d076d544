/*
 * Checks candidate data roots, compares roots and walks data trees. check_storage_root_folder
 * judges a candidate without touching the disk. make_storage_root_folder then makes its missing
 * folders one at a time, and probe_storage_root_writable writes and removes a probe file;
 * validate_storage_root chains the check, one create_dirs and the probe. Root equality and nesting
 * compare the canonical text of existing paths, split at '/'. list_tree walks a folder through the
 * StorageFs seam with an explicit stack and stays on the root's device; list_tree_files and
 * tree_size_bytes filter and sum that walk.
 */
#include "storage/roots.hpp"

#include "lib/text.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace mz::storage {
namespace fs = std::filesystem;
using platform::FileKind;

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i)
{
    // A negative result from the library helper is clamped to 0, which every caller here reads as
    // "no valid sequence at this byte".
    return std::size_t(std::max(mz::utf8_sequence(text, i), 0));
}

// The code point of a valid sequence.
char32_t decode(std::string_view seq)
{
    // The decode result is ignored because callers only pass a sequence that utf8_sequence has
    // already measured as valid.
    char32_t cp = 0;
    (void)utf8_decode(seq, 0, cp);
    return cp;
}

bool is_unicode_space(char32_t c)
{
    // Tab to carriage return, space, NEL, no-break space and the Unicode space and line/paragraph
    // separators; zero-width U+200B is outside the 0x2000–0x200A range and is kept.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string strip_trailing_slashes(std::string text)
{
    // All trailing slashes go, so "/" alone becomes the empty text.
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

fs::path without_trailing_slashes(fs::path path)
{
    // "/a/b/" has an empty filename, so parent_path drops the trailing separator and gives "/a/b";
    // "/" has no relative path and is kept.
    while (path.has_relative_path() && !path.has_filename())
        path = path.parent_path();
    return path;
}

// NAME_MAX of the Linux file systems.
constexpr std::size_t kNameMax = 255;

constexpr std::string_view kProbePrefix = ".mirelo-zandit-write-probe-";

// The process id a probe file's name carries.
std::optional<pid_t> probe_pid(std::string_view name)
{
    // Accepts only the prefix followed by nothing but the decimal digits of a positive id:
    // "…-probe-123" gives 123, while "…-probe-12x", "…-probe-0" and "…-probe--5" give nothing.
    if (!name.starts_with(kProbePrefix))
        return std::nullopt;
    std::string_view digits = name.substr(kProbePrefix.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc {} || end != digits.data() + digits.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

// Probe files of processes that died while checking this root (a kill between write and unlink).
void remove_dead_probes(const fs::path& root, platform::StorageFs& sfs)
{
    // A root that cannot be listed is skipped; the probe that follows still reports whether it is
    // writable.
    auto entries = sfs.list_dir(root);
    if (!entries)
        return;
    for (const auto& entry : *entries) {
        auto pid = probe_pid(entry.name);
        // Signal 0 only tests for the process. A probe is removed only on ESRCH, so one whose
        // process runs or cannot be signalled (EPERM) stays. Non-regular entries with a probe name
        // also stay.
        if (pid && entry.info.kind == FileKind::Regular && ::kill(*pid, 0) != 0 && errno == ESRCH)
            (void)sfs.remove_file(root / entry.name);
    }
}

} // namespace

std::string path_text(const fs::path& path)
{
    // native() is the raw byte string of a Linux path.
    return replace_invalid_utf8(path.native());
}

std::string_view trim_unicode_whitespace(std::string_view text)
{
    // Leading: step forward over whole sequences.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = utf8_sequence(text, begin);
        // Leading trimming stops at the first invalid byte or non-space code point.
        if (len == 0 || !is_unicode_space(decode(text.substr(begin, len))))
            break;
        begin += len;
    }
    // Trailing: find the start of the last sequence by skipping continuation bytes.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Continuation bytes have the form 10xxxxxx; stepping back over at most three of them
        // reaches the lead byte of a sequence of up to four bytes, and start never goes below
        // begin.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        std::size_t len = utf8_sequence(text, start);
        // The sequence must end exactly at `end`. For "a\xC2\xA0", start steps back to 0xC2, len
        // is 2, U+00A0 is a space, and end moves back two bytes. A stray continuation byte gives a
        // length mismatch and stops the trim.
        if (len != end - start || !is_unicode_space(decode(text.substr(start, len))))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_write_probe_name(std::string_view name)
{
    return probe_pid(name).has_value();
}

std::expected<RootFolder, std::string> check_storage_root_folder(const fs::path& root, const StorageIo& io)
{
    // Only a leading '/' counts as absolute, and the test comes before any stat.
    if (!root.native().starts_with('/'))
        return std::unexpected(std::string("storage_location.not_absolute"));
    // NB: the system would see a path with a NUL byte cut short, so it names no folder that can be made.
    if (root.native().find('\0') != std::string::npos)
        return std::unexpected(std::string("storage_location.create_failed"));
    // Links are followed, so a link to a folder counts as a folder.
    auto info = io.fs->stat(root, platform::FollowLinks::Yes);
    if (info) {
        if (info->kind != FileKind::Directory)
            return std::unexpected(std::string("storage_location.not_a_directory"));
        std::error_code ec;
        auto canonical = fs::canonical(root, ec);
        // If canonical fails after stat succeeded, the path as given is used with only its
        // trailing slashes dropped.
        return RootFolder { ec ? without_trailing_slashes(root) : canonical, true };
    }
    // Only where the system found nothing can a folder be made: a file or a closed folder on the way, or
    // a path too long, fails the making too.
    if (info.error().code != ENOENT)
        return std::unexpected(std::string("storage_location.create_failed"));
    std::error_code ec;
    // The existing prefix is resolved and the rest normalized lexically: "/home/u/../u/new/" with
    // /home/u present gives "/home/u/new".
    fs::path resolved = without_trailing_slashes(fs::weakly_canonical(root, ec));
    if (ec)
        return std::unexpected(std::string("storage_location.create_failed"));
    // A name too long is refused by the system only once the folders before it are made.
    for (const auto& name : resolved.relative_path()) {
        if (name.native().size() > kNameMax)
            return std::unexpected(std::string("storage_location.create_failed"));
    }
    // exists = false tells the caller that the folder still has to be made.
    return RootFolder { std::move(resolved), false };
}

std::expected<void, std::string> make_storage_root_folder(const fs::path& folder, std::vector<fs::path>& made, const StorageIo& io)
{
    // Starts from "/" and adds one component per step.
    fs::path step = folder.root_path();
    for (const auto& name : folder.relative_path()) {
        step /= name;
        // A link to a folder along the way is accepted as that folder.
        auto info = io.fs->stat(step, platform::FollowLinks::Yes);
        if (info && info->kind == FileKind::Directory)
            continue;
        // Its parent is there, so this makes the one folder.
        if (info || info.error().code != ENOENT || !io.fs->create_dirs(step))
            return std::unexpected(std::string("storage_location.create_failed"));
        // On a later failure `made` still holds the folders made so far, outermost first.
        made.push_back(step);
    }
    return {};
}

std::expected<void, std::string> probe_storage_root_writable(const fs::path& root, const StorageIo& io)
{
    // Leftovers of killed checks go first. The probe name carries this process's id, so checks by
    // different processes never share a probe file.
    remove_dead_probes(root, *io.fs);
    auto probe = root / (std::string(kProbePrefix) + std::to_string(::getpid()));
    // O_NOFOLLOW refuses a link at the probe name, and O_TRUNC reuses a leftover file of this same
    // id.
    auto fd = io.file_ops->open(probe, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!fd)
        return std::unexpected(std::string("storage_location.not_writable"));
    static constexpr std::string_view kProbe = "probe";
    auto written = io.file_ops->write_all(*fd, std::as_bytes(std::span(kProbe.data(), kProbe.size())));
    // Close and unlink run even after a failed write, so the probe is not left behind. A failed
    // close counts as not writable because a write error can surface only at close.
    auto closed = io.file_ops->close(*fd);
    (void)io.file_ops->unlink(probe);
    if (!written || !closed)
        return std::unexpected(std::string("storage_location.not_writable"));
    return {};
}

std::expected<void, std::string> validate_storage_root(const fs::path& root, const StorageIo& io)
{
    auto folder = check_storage_root_folder(root, io);
    if (!folder)
        return std::unexpected(folder.error());
    // Unlike make_storage_root_folder, this makes `root` and all its missing parents in one call
    // and records none of them.
    if (!folder->exists && !io.fs->create_dirs(root))
        return std::unexpected(std::string("storage_location.create_failed"));
    return probe_storage_root_writable(root, io);
}

fs::path display_root_path(const fs::path& path)
{
    return path;
}

std::string root_compare_key(const fs::path& path)
{
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    // A missing path keeps its text unnormalized apart from trailing slashes: an existing
    // "/srv/data/" becomes its canonical "/srv/data", and a missing "/srv/new//" becomes
    // "/srv/new".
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
        // "/a/b" gives "", "a", "b"; "/" has the key "" and gives one empty piece, so it is an
        // outer root of every absolute key.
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
    // Equal lengths mean equal or unrelated roots. Pieces are compared whole, so "/srv" nests
    // "/srv/data" but not "/srv2/x".
    if (o.size() >= i.size())
        return false;
    return std::equal(o.begin(), o.end(), i.begin());
}

std::string format_utc_timestamp(std::int64_t unix_seconds)
{
    // Negative seconds clamp to the epoch; tm_year counts from 1900 and tm_mon from 0, hence the
    // offsets.
    std::time_t t = std::time_t(unix_seconds < 0 ? 0 : unix_seconds);
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
        tm.tm_min, tm.tm_sec);
    return out;
}

std::string utc_timestamp_now(const platform::Clock& clock)
{
    // Integer division drops the milliseconds: 1999 ms gives second 1.
    return format_utc_timestamp(clock.utc_now_ms() / 1000);
}

platform::SysResult<std::vector<TreeEntry>> list_tree(const fs::path& root, platform::StorageFs& sfs)
{
    // The root is stat'd (links followed) for its device id; a missing root fails the walk.
    auto root_info = sfs.stat(root, platform::FollowLinks::Yes);
    if (!root_info)
        return std::unexpected(root_info.error());
    std::vector<TreeEntry> tree;
    std::vector<fs::path> stack { root };
    while (!stack.empty()) {
        // LIFO: the folder pushed last is listed first. Entries are appended when their folder is
        // listed, so each folder precedes its contents.
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        auto entries = sfs.list_dir(dir);
        if (!entries)
            return std::unexpected(entries.error());
        for (auto& entry : *entries) {
            TreeEntry item { dir / entry.name, entry.info.kind, 0 };
            // A folder on another device is a mount point; marking it Other lists it without
            // entering it.
            if (item.kind == FileKind::Directory && entry.info.device != root_info->device)
                item.kind = FileKind::Other;
            if (item.kind == FileKind::Directory)
                stack.push_back(item.path);
            else if (item.kind == FileKind::Regular)
                item.size = entry.info.size;
            tree.push_back(std::move(item));
        }
    }
    return tree;
}

platform::SysResult<std::vector<TreeFile>> list_tree_files(const fs::path& root, platform::StorageFs& sfs)
{
    auto tree = list_tree(root, sfs);
    if (!tree)
        return std::unexpected(tree.error());
    std::vector<TreeFile> files;
    for (auto& entry : *tree) {
        if (entry.kind == FileKind::Regular)
            files.push_back(TreeFile { std::move(entry.path), entry.size });
    }
    return files;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // a > MAX - b detects overflow without computing it: a = MAX - 1 and b = 5 give MAX.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t tree_size_bytes(const fs::path& root, platform::StorageFs& sfs)
{
    auto files = list_tree_files(root, sfs);
    // A failed walk gives 0, the same as an empty tree.
    if (!files)
        return 0;
    std::uint64_t total = 0;
    for (const auto& file : *files)
        total = saturating_add(total, file.size);
    return total;
}

} // namespace mz::storage
