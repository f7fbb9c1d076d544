#pragma once
// The replay export behind the control protocol's exportReplay request: writes the requested window of
// the replay buffer as runs/<runId>/video-<requestId>.mp4 with its receipt, or finds the same export
// already done. Blocks the calling connection for up to 60 s; holds none of the caller's locks.
#include "records/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace mz::capture_coordinator {

class CaptureCoordinatorState;

struct ExportReplayCall {
    std::string request_id;
    std::string capture_session_id;
    std::uint64_t run_id = 0;
    std::int64_t start_epoch_ms = 0;
    std::int64_t end_epoch_ms = 0;
};

// Success: the complete answer object {"type":"exportReplayResult","ok":true,…}. Failure: a control
// code (capture_unavailable, capture_session_mismatch, capture_export_busy, …) or a free text, which
// the protocol answers as capture_export_failed.
// Duplicates of a request still in flight in this process wait for it (up to 60 s, then
// capture_export_busy) and are answered from its result.
std::expected<records::JsonValue, std::string> handle_export(const ExportReplayCall& request,
    std::shared_ptr<CaptureCoordinatorState> coordinator);

// Removes from every runs/<runId> folder the clips' partial files left by a process that has ended (an
// export killed mid-write). Run at start; folders reached through links are left alone.
void remove_orphaned_export_partials(const std::filesystem::path& data_root);

} // namespace mz::capture_coordinator
