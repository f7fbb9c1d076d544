#pragma once
// Capture receipts: "capture_receipt.v1" beside every clip, tying it to its request (request digest) and
// proving its bytes (size and SHA-256).
//
//   auto receipt = build_capture_receipt(request, outcome, clip_path);    // fingerprints the clip
//   if (receipt) written = write_capture_receipt(*receipt, receipt_path);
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

// Publishes the receipt (compact JSON, no trailing line feed), replacing an existing one. A partial file
// left by someone else fails the write ("capture receipt partial creation failed: ..."); a partial file
// this call created is removed when a later step fails.
std::expected<void, std::string> write_capture_receipt(const records::ReceiptRecord& receipt,
    const std::filesystem::path& receipt_path, platform::FileOps& ops = platform::system_file_ops());

// Reads a stored receipt strictly. Errors: "capture receipt read failed: " + the system error,
// "capture receipt is malformed".
std::expected<records::ReceiptRecord, std::string> read_capture_receipt(const std::filesystem::path& receipt_path);

} // namespace mz::window_capture
