#pragma once
// The pieces of the replay export handling, for its own files and tests. Private to this folder.
#include "capture_coordinator/export_handler.hpp"
#include "platform/fs/file_ops.hpp"
#include "records/receipt.hpp"
#include "window_capture/export_handoff.hpp"
#include "replay/receipt_capture.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mz::capture_coordinator {

inline constexpr std::chrono::seconds kExportWaitLimit { 60 };
inline constexpr std::chrono::milliseconds kExportWaitSlice { 50 };

// 1 to `max_bytes` bytes of 0-9, A-Z, a-z, "_" and "-" (safe as a file-name part and in a log line).
bool is_control_id(std::string_view text, std::size_t max_bytes);
// A request id: a control id of at most 64 bytes.
inline bool export_request_id_is_valid(std::string_view request_id)
{
    return is_control_id(request_id, 64);
}

struct ManagedExportPaths {
    std::filesystem::path clip; // <canonical run folder>/video-<requestId>.mp4
    std::filesystem::path receipt; // <canonical run folder>/video-<requestId>.receipt.json
};

// Creates <data root>/runs and runs/<runId> and resolves them; "managed_path_invalid" when either
// resolves outside the data root. `runs` is checked before anything is created inside it.
std::expected<ManagedExportPaths, std::string> prepare_managed_export_paths(const std::filesystem::path& data_root,
    std::uint64_t run_id, std::string_view request_id);

// Whether `inner` equals `outer` or lies below it, compared by path components.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Whether the clip or the receipt is there as any kind of entry (links not followed).
bool export_artifacts_exist(const ManagedExportPaths& paths);

// Whether the clip is a regular file with no receipt entry beside it: what an export killed or failed
// between the clip's publication and its receipt's leaves behind.
bool clip_lacks_receipt(const ManagedExportPaths& paths);

// handle_export with the file operations its receipt step and clean-ups go through (tests inject faults).
std::expected<records::JsonValue, std::string> handle_export(const ExportReplayCall& request,
    std::shared_ptr<CaptureCoordinatorState> coordinator, platform::FileOps& ops);

// The stored clip and receipt of a repeated request, checked without following symbolic links: both
// regular files, the receipt's facts equal to `request`'s, the clip's size and digest equal to the
// receipt's. The checked receipt.
std::expected<records::ReceiptRecord, std::string> revalidate_export_artifacts(const ManagedExportPaths& paths,
    const window_capture::CaptureExportRequest& request);

// The exportReplayResult answer built from a receipt.
std::expected<records::JsonValue, std::string> export_answer(const records::ReceiptRecord& receipt);

// Waits up to 60 s (coordinator clock) in 50 ms slices for the mux result; during shutdown it keeps
// waiting. At the deadline it gives up, handing a later outcome to `late` on the mux thread. Errors
// are control codes.
std::expected<window_capture::ReplayExportOutcome, std::string> wait_for_export(CaptureCoordinatorState& state,
    window_capture::ExportReplyReceiver& reply, window_capture::LateOutcomeAction late);

} // namespace mz::capture_coordinator
