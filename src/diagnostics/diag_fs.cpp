#include "diagnostics/diag_fs.hpp"

#include "diagnostics/diag_text.hpp"
#include "records/strict_json.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mz::diagnostics {

namespace {

std::int64_t to_ns(const struct timespec& ts)
{
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Opens a regular file for reading. O_NONBLOCK keeps the open itself from waiting on a FIFO; the type
// check then refuses it.
int open_regular_file(const std::filesystem::path& path, struct stat& st)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from the current offset to the end of the file into `data`.
bool read_to_end(int fd, std::string& data)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            data.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            return true;
        else if (errno != EINTR)
            return false;
    }
}

} // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path)
{
    struct stat st {};
    const int fd = open_regular_file(path, st);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    const bool ok = read_to_end(fd, data);
    ::close(fd);
    return ok ? std::optional(std::move(data)) : std::nullopt;
}

std::optional<FileEnd> read_file_end(const std::filesystem::path& path, std::size_t limit)
{
    struct stat st {};
    const int fd = open_regular_file(path, st);
    if (fd < 0)
        return std::nullopt;
    // Only the end is read: the result is the same as cutting it from the whole file, without holding
    // a multi-megabyte log in memory.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t start = size > limit ? size - limit : 0;
    FileEnd end;
    const bool ok = ::lseek(fd, static_cast<off_t>(start), SEEK_SET) >= 0 && read_to_end(fd, end.bytes);
    ::close(fd);
    if (!ok)
        return std::nullopt;
    end.length = start + end.bytes.size();
    if (end.bytes.size() > limit)
        end.bytes.erase(0, end.bytes.size() - limit);
    return end;
}

std::optional<records::JsonValue> read_json_file(const std::filesystem::path& path)
{
    auto text = read_whole_file(path);
    if (!text)
        return std::nullopt;
    auto value = records::parse_json_value(*text);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return std::nullopt;
    std::vector<FolderEntry> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..")
            continue;
        FolderEntry e;
        e.path = folder / std::string(raw);
        struct stat st {};
        if (::lstat(e.path.c_str(), &st) != 0)
            continue; // vanished or unreadable: skipped like an unreadable listing entry
        e.name = utf8_lossy(raw);
        e.modified_ns = to_ns(st.st_mtim);
        entries.push_back(std::move(e));
    }
    ::closedir(dir);
    return entries;
}

std::optional<FileFacts> file_facts(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileFacts { S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size), to_ns(st.st_mtim) };
}

bool is_folder(const std::filesystem::path& path)
{
    auto facts = file_facts(path);
    return facts && facts->is_folder;
}

} // namespace mz::diagnostics
