/*
 * Builds a capture receipt for an exported clip, writes it beside the clip through a locked
 * partial file, publishes it and can read one back. ReceiptCompanion::prepare builds a
 * ReceiptRecord from the request and the export outcome, then stage writes its compact JSON to a
 * hidden partial file, syncs it and keeps the partial's lock descriptor in m_held. publish renames
 * the partial onto the receipt path and syncs the folder. drop_partial and the destructor remove a
 * partial that is never published, so prepare must come before publish.
 */
#include "replay/receipt_capture.hpp"

#include "lib/text.hpp"
#include "records/receipt_reader.hpp"
#include "replay/receipt_fingerprint.hpp"
#include "replay/replay_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mz::window_capture {
namespace {

// A name that is empty, ".", ".." or not valid UTF-8 becomes "receipt": "/data/run.json" gives
// "/data/.run.json.partial", while "/data/.." gives "/data/.receipt.partial".
std::filesystem::path receipt_partial_path(const std::filesystem::path& receipt_path)
{
    std::string name = receipt_path.filename().native();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        name = "receipt";
    return receipt_path.parent_path() / ("." + name + ".partial");
}

// True only when the descriptor and the path's current entry are one file (same device and inode);
// lstat does not follow a symlink at the path, so a link there never matches.
bool names_file(int fd, const std::filesystem::path& path)
{
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev
        && open_file.st_ino == named.st_ino;
}

// A writer holds its partial file locked (flock, through a second descriptor of the same open file) from
// creation until it is moved into place or removed. The lock dies with the process, so a partial file
// nobody holds was left by a writer that died mid-write: it is removed and the creation tried again.
// Returns the write descriptor and the lock descriptor.
std::expected<std::pair<int, int>, platform::SysError> claim_partial(const std::filesystem::path& partial, platform::FileOps& ops)
{
    // At most three creation attempts: the third EEXIST in a row returns that error, and a retry
    // after a vanished or orphaned partial counts as an attempt.
    for (int attempt = 0;; ++attempt) {
        auto fd = ops.open(partial, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd) {
            // The duplicate shares the open file, so the lock taken through it guards the partial
            // even after the write descriptor is closed in stage; only closing the lock descriptor
            // releases it.
            int held = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
            // The name must still be ours once locked: a writer that found it unlocked in between took
            // it for an orphan.
            if (held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0 && names_file(held, partial))
                return std::pair { *fd, held };
            if (held >= 0)
                ::close(held);
            (void)ops.close(*fd);
            // Losing the race for the lock or the name is reported as EEXIST, as if another live
            // writer held the partial; it is not retried.
            return std::unexpected(platform::SysError { "open", EEXIST });
        }
        if (fd.error().code != EEXIST || attempt == 2)
            return std::unexpected(fd.error());
        // O_NOFOLLOW makes a symlink at the partial's name fail to open, which is reported as the
        // original EEXIST.
        int found = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (found < 0) {
            // The partial vanished between the create and this open (its writer published or
            // removed it), so creation is tried again.
            if (errno == ENOENT)
                continue;
            return std::unexpected(fd.error());
        }
        // Getting the lock means no live process holds it; names_file confirms the name still
        // refers to the file just opened before it is unlinked.
        bool orphaned = ::flock(found, LOCK_EX | LOCK_NB) == 0 && names_file(found, partial);
        if (orphaned)
            (void)ops.unlink(partial);
        ::close(found);
        if (!orphaned)
            return std::unexpected(fd.error());
    }
}

} // namespace

std::string hex_digest(const std::array<std::byte, 32>& digest)
{
    return hex_encode_lower(digest);
}

std::string export_request_digest(const CaptureExportRequest& request)
{
    // Fields are joined with '|' after a version tag, e.g. request "a", run 7 gives
    // "capture_export.v1|a|7|...". The digest is empty when SHA-256 is unavailable.
    std::string text = "capture_export.v1|" + request.request_id + "|" + std::to_string(request.run_id) + "|"
        + request.capture_session_id + "|" + std::to_string(request.start_epoch_ms) + "|" + std::to_string(request.end_epoch_ms);
    StreamFingerprint digest;
    digest.update(std::as_bytes(std::span(text)));
    return digest.ok() ? digest.finish().digest : std::string {};
}

std::expected<records::FileFingerprint, std::string> file_fingerprint(const std::filesystem::path& path)
{
    auto fd = platform::system_file_ops().open(path, O_RDONLY, 0);
    if (!fd)
        return std::unexpected("capture artifact read failed: " + fd.error().text());
    // Closes the descriptor on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { *fd };

    StreamFingerprint digest;
    if (!digest.ok())
        return std::unexpected(std::string("capture artifact read failed: SHA-256 is unavailable"));
    std::vector<std::byte> buffer(65'536);
    std::uint64_t size = 0;
    for (;;) {
        // Reads in 64 KiB blocks until read returns 0; EINTR retries the same read, and any other
        // error ends the fingerprint.
        ssize_t n = ::read(*fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected("capture artifact read failed: " + platform::last_sys_error("read").text());
        }
        if (n == 0)
            break;
        // The running byte total fails the read on 64-bit overflow instead of wrapping.
        if (__builtin_add_overflow(size, std::uint64_t(n), &size))
            return std::unexpected(std::string("capture artifact size overflow"));
        digest.update(std::span(buffer.data(), std::size_t(n)));
    }
    return digest.finish();
}

std::expected<records::ReceiptRecord, std::string> build_capture_receipt(const CaptureExportRequest& request,
    const ReplayExportOutcome& outcome, const std::filesystem::path& clip_path)
{
    records::ReceiptRecord receipt;
    receipt.version = records::kReceiptVersion;
    receipt.request_digest = export_request_digest(request);
    receipt.request_id = request.request_id;
    receipt.run_id = request.run_id;
    receipt.capture_session_id = request.capture_session_id;
    receipt.start_epoch_ms = request.start_epoch_ms;
    receipt.end_epoch_ms = request.end_epoch_ms;
    records::StoredReplayReceipt& replay = receipt.replay;
    replay.requested_start_100ns = outcome.requested_start_100ns;
    replay.requested_end_100ns = outcome.requested_end_100ns;
    replay.decode_start_100ns = outcome.decode_start_100ns;
    replay.visible_duration_100ns = outcome.visible_duration_100ns;
    replay.decode_preroll_100ns = outcome.decode_preroll_100ns;
    replay.packet_count = outcome.packet_count;
    replay.encoded_bytes = outcome.encoded_bytes;
    replay.reencoded_frames = outcome.reencoded_frames;
    replay.capture_clock = records::stored_capture_clock(outcome.clock);
    replay.geometry_events = outcome.geometry_events;
    // The writer's own fingerprint of the bytes it wrote and synced; the file is read back only for
    // a clip whose writer gave none.
    if (outcome.file) {
        receipt.file = *outcome.file;
        return receipt;
    }
    // Any read or hashing failure fails the whole receipt.
    auto fingerprint = file_fingerprint(clip_path);
    if (!fingerprint)
        return std::unexpected(std::move(fingerprint.error()));
    receipt.file = std::move(*fingerprint);
    return receipt;
}

ReceiptCompanion::ReceiptCompanion(CaptureExportRequest request, std::filesystem::path clip_path,
    std::filesystem::path receipt_path, platform::FileOps& ops)
    : m_request(std::move(request))
    , m_clip_path(std::move(clip_path))
    , m_receipt_path(std::move(receipt_path))
    , m_ops(ops)
{
}

ReceiptCompanion::~ReceiptCompanion()
{
    if (m_held >= 0)
        drop_partial();
}

// The name is removed while the lock is still held, then the lock descriptor is closed; m_held of
// -1 marks that no partial is held.
void ReceiptCompanion::drop_partial()
{
    (void)m_ops.unlink(m_partial);
    ::close(m_held);
    m_held = -1;
}

// export_replay_mp4 calls this beside the clip's fsync, after setting outcome.file, so the
// writer's fingerprint is usually available here.
std::expected<void, std::string> ReceiptCompanion::prepare(const ReplayExportOutcome& outcome)
{
    auto receipt = build_capture_receipt(m_request, outcome, m_clip_path);
    if (!receipt)
        return std::unexpected(std::move(receipt.error()));
    m_receipt = std::move(*receipt);
    return stage();
}

std::expected<void, std::string> ReceiptCompanion::stage()
{
    // Rejects a path that cannot have a sibling partial, such as an empty path or "/".
    if (m_receipt_path.empty() || !m_receipt_path.has_parent_path() || !m_receipt_path.has_relative_path())
        return std::unexpected(std::string("receipt path has no parent"));
    m_partial = receipt_partial_path(m_receipt_path);
    const std::string text = records::to_compact_json(m_receipt);

    auto claimed = claim_partial(m_partial, m_ops);
    if (!claimed)
        return std::unexpected("capture receipt partial creation failed: " + claimed.error().text());
    // fd is the write descriptor; held carries the lock and stays open until publish or
    // drop_partial.
    const auto [fd, held] = *claimed;
    // From here the partial file is ours: a failure removes it, so a retry is not blocked by it.
    m_held = held;
    auto written = m_ops.write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
    if (written)
        written = m_ops.fsync(fd);
    if (!written) {
        (void)m_ops.close(fd);
        drop_partial();
        return std::unexpected("capture receipt write failed: " + written.error().text());
    }
    if (auto closed = m_ops.close(fd); !closed) {
        drop_partial();
        return std::unexpected("capture receipt write failed: " + closed.error().text());
    }
    return {};
}

std::expected<void, std::string> ReceiptCompanion::publish()
{
    // Unlike the clip's rename_noreplace, this replaces an existing receipt. On failure m_in_place
    // stays false, so export_replay_mp4 withdraws the clip.
    if (auto moved = m_ops.rename(m_partial, m_receipt_path); !moved) {
        drop_partial();
        return std::unexpected("capture receipt publication failed: " + moved.error().text());
    }
    ::close(m_held);
    m_held = -1;
    m_in_place = true;
    // The receipt is complete in place; a failed folder sync is reported but the receipt stays, so a
    // repeated request can still revalidate it.
    if (auto durable = m_ops.fsync_dir(m_receipt_path.parent_path()); !durable)
        return std::unexpected("capture receipt publication failed: " + durable.error().text());
    return {};
}

std::expected<records::ReceiptRecord, std::string> read_capture_receipt(const std::filesystem::path& receipt_path)
{
    // Read errors keep their system text; every parse failure gives the same message.
    auto bytes = read_whole_file(receipt_path);
    if (!bytes)
        return std::unexpected("capture receipt read failed: " + bytes.error().text());
    auto record = records::parse_receipt_record(*bytes);
    if (!record)
        return std::unexpected(std::string("capture receipt is malformed"));
    return std::move(*record);
}

} // namespace mz::window_capture
