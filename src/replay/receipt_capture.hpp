#pragma once
// Capture receipts: "capture_receipt.v1" beside every clip, tying it to its request (request digest) and
// proving its bytes (size and SHA-256).
//
//   ReceiptCompanion receipt(request, clip_path, receipt_path);
//   export_replay_mp4(input, clip_path, ops, &receipt);    // prepares and publishes it beside the clip
//
// All functions run on the calling thread, take no lock and return error texts (every one becomes
// capture_export_failed at the control server). The receipt is published through
// ".<name>.partial" (created new, so two writers of one receipt exclude each other), fsynced, renamed
// over the receipt path, and the folder is fsynced.
#include "platform/fs/file_ops.hpp"
#include "records/receipt.hpp"
#include "replay/replay_export_types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace mz::window_capture {

// The request facts a receipt is made for (an exportReplay request without its secret).
struct CaptureExportRequest {
    std::string request_id;
    std::string capture_session_id;
    std::uint64_t run_id = 0;
    std::int64_t start_epoch_ms = 0;
    std::int64_t end_epoch_ms = 0;
};

// 64 lower-case hex characters.
std::string hex_digest(const std::array<std::byte, 32>& digest);

// SHA-256 of "capture_export.v1|<requestId>|<runId>|<captureSessionId>|<startEpochMs>|<endEpochMs>", hex.
std::string export_request_digest(const CaptureExportRequest& request);

// Size and SHA-256 of a file, streamed through one 64 KiB buffer. Errors: "capture artifact read failed: "
// + the system error, "capture artifact size overflow".
std::expected<records::FileFingerprint, std::string> file_fingerprint(const std::filesystem::path& path);

// The receipt of a finished export; fingerprints the clip (its error text is passed on).
std::expected<records::ReceiptRecord, std::string> build_capture_receipt(const CaptureExportRequest& request,
    const ReplayExportOutcome& outcome, const std::filesystem::path& clip_path);

// The receipt as its clip's companion (see ClipCompanion): prepare() builds it from the request and the
// clip's outcome and writes and syncs it (compact JSON, no trailing line feed) through its partial file,
// publish() moves it over the receipt path, replacing an existing receipt, and syncs the folder. A partial
// file another writer holds fails prepare() ("capture receipt partial creation failed: ..."); a partial
// file the companion created is removed when a later step fails or when it is destroyed unpublished.
// Other errors: build_capture_receipt's, "receipt path has no parent", "capture receipt write failed: ...",
// "capture receipt publication failed: ...".
class ReceiptCompanion final : public ClipCompanion {
public:
    ReceiptCompanion(CaptureExportRequest request, std::filesystem::path clip_path, std::filesystem::path receipt_path,
        platform::FileOps& ops = platform::system_file_ops());
    ~ReceiptCompanion() override;
    ReceiptCompanion(const ReceiptCompanion&) = delete;
    ReceiptCompanion& operator=(const ReceiptCompanion&) = delete;

    std::expected<void, std::string> prepare(const ReplayExportOutcome& outcome) override;
    std::expected<void, std::string> publish() override;
    bool in_place() const override { return m_in_place; }
    // The receipt written; meaningful once prepare() succeeded.
    const records::ReceiptRecord& receipt() const { return m_receipt; }

private:
    // Writes m_receipt through the partial file, synced and closed, still held.
    std::expected<void, std::string> stage();
    void drop_partial();

    CaptureExportRequest m_request;
    std::filesystem::path m_clip_path;
    std::filesystem::path m_receipt_path;
    platform::FileOps& m_ops;
    records::ReceiptRecord m_receipt;
    std::filesystem::path m_partial;
    int m_held = -1; // the partial file's lock descriptor while it is ours and not yet in place
    bool m_in_place = false;
};

// Reads a stored receipt strictly. Errors: "capture receipt read failed: " + the system error,
// "capture receipt is malformed".
std::expected<records::ReceiptRecord, std::string> read_capture_receipt(const std::filesystem::path& receipt_path);

} // namespace mz::window_capture
