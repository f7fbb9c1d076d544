/*
 * Keeps one process-wide native log path and one list of registered secrets, each behind its own
 * Guarded lock and allocated once and never freed. init_native_log sets the path.
 * append_native_log stamps, redacts and repairs a line outside the lock, then under it rotates,
 * opens, writes and closes the file. log_line puts a standard-error write in front of that, and
 * redact_secrets is also used by other writers. g_created lets writers skip the lock until the log
 * singleton has first been touched.
 */
#include "lib/native_log.hpp"

#include "lib/text.hpp"

#include "lib/guarded.hpp"
#include "platform/clock/clock.hpp"
#include "platform/fs/file_ops.hpp"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mz {
namespace {

constexpr off_t kRotateAbove = 0x3FFFFF;

struct NativeLog {
    std::optional<std::filesystem::path> path;
};

// Set on the first call to native_log(); until then append_native_log and native_log_path return
// without creating the singleton.
std::atomic<bool> g_created { false };

// Never destroyed: detached threads may still log while the process exits.
Guarded<NativeLog>& native_log()
{
    static auto* log = new Guarded<NativeLog>();
    g_created.store(true, std::memory_order_release);
    return *log;
}

Guarded<std::vector<std::string>>& secrets()
{
    static auto* list = new Guarded<std::vector<std::string>>();
    return *list;
}

void write_fd(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Any other error drops the remaining bytes; a short write resumes where the kernel
            // stopped.
            return;
        }
        bytes.remove_prefix(std::size_t(n));
    }
}

// A desktop_token value ends at a query separator, fragment mark, blank, quote or line break.
bool is_token_char(char c)
{
    return c != '&' && c != ' ' && c != '#' && c != '"' && c != '\'' && c != '\n' && c != '\r' && c != '\t';
}

} // namespace

void init_native_log(const std::filesystem::path& logs_dir)
{
    (void)native_log().with_locked([&](NativeLog& log) {
        if (log.path)
            return;
        std::error_code ec;
        std::filesystem::create_directories(logs_dir, ec);
        // A path that exists but is not a folder also leaves the path unset.
        if (ec || !std::filesystem::is_directory(logs_dir, ec))
            return;
        log.path = logs_dir / "native.log";
    });
}

void append_native_log(std::string_view message)
{
    if (!g_created.load(std::memory_order_acquire))
        return;
    // The timestamp, redaction and UTF-8 repair are done before taking the lock, so the locked
    // section covers only file work.
    std::string line = std::to_string(platform::system_clock().utc_now_ms());
    line += ' ';
    // The log is read back as UTF-8 text (diagnostics tails).
    line += replace_invalid_utf8(redact_secrets(message));
    line += '\n';
    (void)native_log().with_locked([&](NativeLog& log) {
        if (!log.path)
            return;
        auto& ops = platform::system_file_ops();
        struct stat st {};
        if (::stat(log.path->c_str(), &st) == 0 && st.st_size > kRotateAbove) {
            auto rotated = *log.path;
            rotated += ".1";
            (void)ops.rename(*log.path, rotated);
        }
        auto fd = ops.open(*log.path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (!fd && fd.error().code == ENOENT) {
            // The logs folder was deleted under the running program (the data root removed): start the
            // log again in a new folder rather than lose every later line.
            std::error_code ec;
            std::filesystem::create_directories(log.path->parent_path(), ec);
            fd = ops.open(*log.path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        }
        if (!fd)
            return;
        (void)ops.write_all(*fd, std::as_bytes(std::span(line.data(), line.size())));
        (void)ops.close(*fd);
    });
}

void log_line(std::string_view message)
{
    std::string line = redact_secrets(message);
    line += '\n';
    write_fd(STDERR_FILENO, line);
    append_native_log(message);
}

std::filesystem::path native_log_path()
{
    if (!g_created.load(std::memory_order_acquire))
        return {};
    return native_log()
        .with_locked([](NativeLog& log) { return log.path.value_or(std::filesystem::path {}); })
        .value_or(std::filesystem::path {});
}

void register_log_secret(std::string secret)
{
    if (secret.empty())
        return;
    (void)secrets().with_locked([&](auto& list) { list.push_back(std::move(secret)); });
}

std::string redact_secrets(std::string_view text)
{
    std::string out(text);
    (void)secrets().with_locked([&](auto& list) {
        for (const auto& secret : list) {
            // Searching resumes right after the 10-byte "[REDACTED]" just written, so the
            // replacement text itself is never searched again.
            for (auto pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + 10))
                out.replace(pos, secret.size(), "[REDACTED]");
        }
    });
    static constexpr std::string_view kKey = "desktop_token=";
    for (auto pos = out.find(kKey); pos != std::string::npos; pos = out.find(kKey, pos)) {
        auto start = pos + kKey.size();
        auto end = start;
        while (end < out.size() && is_token_char(out[end]))
            ++end;
        // A value already redacted, for example by a registered secret, is left as is; an empty
        // value at the end of the text still gets "[REDACTED]" inserted.
        if (out.compare(start, end - start, "[REDACTED]") != 0)
            out.replace(start, end - start, "[REDACTED]");
        // Skipping past the 10-byte replacement lets "desktop_token=abc&desktop_token=def" have
        // both values redacted.
        pos = start + 10;
    }
    return out;
}

void reset_native_log_for_test()
{
    (void)native_log().with_locked([](NativeLog& log) { log.path.reset(); });
    (void)secrets().with_locked([](auto& list) { list.clear(); });
}

} // namespace mz
