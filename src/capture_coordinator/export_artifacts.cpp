// Managed clip and receipt paths under the data root, and the revalidation of a repeated export.
#include "capture_coordinator/export_internal.hpp"

#include "lib/atomic_file.hpp"
#include "lib/native_log.hpp"
#include "records/receipt_reader.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace mz::capture_coordinator {

namespace fs = std::filesystem;

namespace {

// Joins a fixed prefix with the system error text, e.g. "managed run directory creation failed: "
// followed by the error message.
std::unexpected<std::string> fail(const char* prefix, const std::error_code& ec)
{
    return std::unexpected(prefix + ec.message());
}

// Every containment failure gives this same code, which handle_export also returns for a bad
// request id or run id 0.
std::unexpected<std::string> path_invalid()
{
    return std::unexpected(std::string("managed_path_invalid"));
}

// A descriptor closed on every exit.
struct Descriptor {
    // -1 means nothing to close. The destructor closes any non-negative descriptor, so copying a
    // Descriptor that owns one would close that descriptor twice.
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens a regular file for reading without following a symbolic link at its last component.
std::expected<int, std::string> open_regular_nofollow(const fs::path& path, const char* prefix)
{
    // O_NOFOLLOW makes open fail when the last component is a symbolic link. fstat then checks the
    // opened file itself, so a directory or device is refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::unexpected(prefix + std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("existing capture artifact is incomplete"));
    }
    return fd;
}

std::expected<std::string, std::string> read_all(int fd)
{
    std::string bytes;
    char buffer[16384];
    for (;;) {
        // Reads until end of file with no size limit; a read interrupted by a signal is retried.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected("capture receipt read failed: " + std::string(std::strerror(errno)));
        }
        if (n == 0)
            return bytes;
        bytes.append(buffer, std::size_t(n));
    }
}

bool is_regular_no_follow(const fs::path& path)
{
    std::error_code ec;
    // symlink_status does not follow links, so a link to a regular file is not regular. An error
    // yields a non-regular type and false.
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool entry_exists(const fs::path& path)
{
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    // Any entry counts, a dangling link included; not_found and an error (type none) do not.
    return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

} // namespace

bool is_control_id(std::string_view text, std::size_t max_bytes)
{
    // True only for 1 to max_bytes ASCII letters, digits, '_' or '-'. With a maximum of 128,
    // "a1-B_c" passes, while "a.b", "" and a 129-character id fail.
    if (text.empty() || text.size() > max_bytes)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-'))
            return false;
    return true;
}

bool path_within(const fs::path& inner, const fs::path& outer)
{
    // A component-wise prefix test: /d/runs/7 is within /d, /d2 is not (d2 differs from d), and a
    // path is within itself. The '..' components are compared as written, so callers pass
    // canonical paths.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

std::expected<ManagedExportPaths, std::string> prepare_managed_export_paths(const fs::path& data_root, std::uint64_t run_id,
    std::string_view request_id)
{
    std::error_code ec;
    fs::create_directories(data_root, ec);
    if (ec)
        return fail("managed data root creation failed: ", ec);
    const fs::path root = fs::canonical(data_root, ec);
    if (ec)
        return fail("managed data root resolution failed: ", ec);

    // The runs folder is resolved and checked before anything is created inside it, so a `runs` link
    // that points elsewhere cannot make folders outside the data root.
    fs::create_directories(data_root / "runs", ec);
    if (ec)
        return fail("managed run directory creation failed: ", ec);
    const fs::path runs = fs::canonical(data_root / "runs", ec);
    if (ec)
        return fail("managed runs root resolution failed: ", ec);
    if (!path_within(runs, root))
        return path_invalid();

    // The run folder is named by the decimal run id, e.g. run 7 gives runs/7. Its resolved path
    // must stay inside both runs and the root, so a link there that leads out yields
    // managed_path_invalid.
    const fs::path run_folder = runs / std::to_string(run_id);
    fs::create_directories(run_folder, ec);
    if (ec)
        return fail("managed run directory creation failed: ", ec);
    const fs::path run = fs::canonical(run_folder, ec);
    if (ec)
        return fail("managed run root resolution failed: ", ec);
    if (!path_within(run, runs) || !path_within(run, root))
        return path_invalid();

    // With request id abc the paths are <run>/video-abc.mp4 and <run>/video-abc.receipt.json. The
    // request id is used here as given.
    const std::string stem = "video-" + std::string(request_id);
    return ManagedExportPaths { run / (stem + ".mp4"), run / (stem + ".receipt.json") };
}

std::expected<records::ReceiptRecord, std::string> revalidate_export_artifacts(const ManagedExportPaths& paths,
    const window_capture::CaptureExportRequest& request)
{
    const std::string incomplete = "existing capture artifact is incomplete";
    // A missing file, a link or a non-regular file at either path counts as incomplete.
    if (!is_regular_no_follow(paths.clip) || !is_regular_no_follow(paths.receipt))
        return std::unexpected(incomplete);

    records::ReceiptRecord receipt;
    {
        auto fd = open_regular_nofollow(paths.receipt, "capture receipt read failed: ");
        if (!fd)
            return std::unexpected(fd.error());
        // Closes the receipt descriptor on every exit from this block, before the clip is opened.
        Descriptor closer { *fd };
        auto bytes = read_all(*fd);
        if (!bytes)
            return std::unexpected(bytes.error());
        auto parsed = records::parse_receipt_record(*bytes);
        if (!parsed)
            return std::unexpected(std::string("capture receipt is malformed"));
        receipt = std::move(*parsed);
    }
    // Every field that identifies the request, its digest included, must equal the new request.
    // Any difference is a conflict rather than a reuse.
    if (receipt.version != records::kReceiptVersion || receipt.request_digest != window_capture::export_request_digest(request)
        || receipt.request_id != request.request_id || receipt.run_id != request.run_id
        || receipt.capture_session_id != request.capture_session_id || receipt.start_epoch_ms != request.start_epoch_ms
        || receipt.end_epoch_ms != request.end_epoch_ms)
        return std::unexpected(std::string("existing capture artifact conflicts with the export request"));

    // The clip is hashed through the descriptor opened without following links (its /proc/self/fd
    // name reopens that same file), so a link swapped in after the checks is not read.
    auto clip = open_regular_nofollow(paths.clip, "capture artifact read failed: ");
    if (!clip)
        return std::unexpected(clip.error());
    Descriptor closer { *clip };
    auto fingerprint = window_capture::file_fingerprint("/proc/self/fd/" + std::to_string(*clip));
    if (!fingerprint)
        return std::unexpected(fingerprint.error());
    // Both size and digest must match the receipt's file record. closer releases the clip
    // descriptor on each return.
    if (fingerprint->size != receipt.file.size || fingerprint->digest != receipt.file.digest)
        return std::unexpected(std::string("existing capture artifact fingerprint does not match its receipt"));
    return receipt;
}

bool export_artifacts_exist(const ManagedExportPaths& paths)
{
    // Either path being present, even as a dangling link, counts. A lone receipt therefore goes to
    // revalidation in handle_export and fails there as incomplete.
    return entry_exists(paths.clip) || entry_exists(paths.receipt);
}

bool clip_lacks_receipt(const ManagedExportPaths& paths)
{
    // A regular clip with no receipt entry of any kind. handle_export then removes the clip and
    // exports again.
    return is_regular_no_follow(paths.clip) && !entry_exists(paths.receipt);
}

// Every error ends the sweep quietly. A root or runs folder that cannot be resolved, or that lies
// outside the root, removes nothing.
void remove_orphaned_export_partials(const fs::path& data_root)
{
    std::error_code ec;
    const fs::path root = fs::canonical(data_root, ec);
    if (ec)
        return;
    const fs::path runs = fs::canonical(root / "runs", ec);
    if (ec || !path_within(runs, root))
        return;
    static constexpr std::string_view kPartial = ".mp4.partial-";
    for (fs::directory_iterator run(runs, ec), end; !ec && run != end; run.increment(ec)) {
        std::error_code entry_ec;
        // Only real directories are entered; a link to a directory is skipped.
        if (run->symlink_status(entry_ec).type() != fs::file_type::directory)
            continue;
        // remove_orphaned_temps wants each clip's own prefix: ".video-<id>.mp4.partial-".
        std::set<std::string> prefixes;
        for (fs::directory_iterator file(run->path(), entry_ec); !entry_ec && file != end; file.increment(entry_ec)) {
            const std::string name = file->path().filename().string();
            const auto at = name.find(kPartial);
            // A file named .video-abc.mp4.partial-123 gives the prefix .video-abc.mp4.partial-.
            // The set passes each prefix once, however many partials share it.
            if (name.starts_with(".video-") && at != std::string::npos)
                prefixes.insert(name.substr(0, at + kPartial.size()));
        }
        for (const auto& prefix : prefixes)
            remove_orphaned_temps(run->path(), prefix);
    }
}

std::expected<records::JsonValue, std::string> export_answer(const records::ReceiptRecord& receipt)
{
    // The replay conversion is the only step here that can fail, and its error becomes the
    // answer's failure.
    auto replay = records::to_json_value(receipt.replay);
    if (!replay)
        return std::unexpected("capture receipt cannot be answered: " + replay.error());
    using records::JsonValue;
    // The same answer is built from a freshly published receipt and from a revalidated one, so a
    // repeated request gets the stored result with ok true.
    return JsonValue::object({
        { "captureSessionId", JsonValue::string(receipt.capture_session_id) },
        { "file", records::to_json_value(receipt.file) },
        { "ok", JsonValue::boolean(true) },
        { "replay", std::move(*replay) },
        { "requestDigest", JsonValue::string(receipt.request_digest) },
        { "requestedEndEpochMs", JsonValue::int64(receipt.end_epoch_ms) },
        { "requestedStartEpochMs", JsonValue::int64(receipt.start_epoch_ms) },
        { "type", JsonValue::string("exportReplayResult") },
    });
}

} // namespace mz::capture_coordinator
