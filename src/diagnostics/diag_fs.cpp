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

std::int64_t to_ns(const struct timespec& ts) { return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

} // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path)
{
    // O_NONBLOCK keeps the open itself from waiting on a FIFO; the type check below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> result;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string data;
        data.reserve(static_cast<std::size_t>(st.st_size));
        char buffer[65536];
        bool failed = false;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                data.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                failed = true;
                break;
            }
        }
        if (!failed)
            result = std::move(data);
    }
    ::close(fd);
    return result;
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
