// Stands in for the replay export until the export path is built.
#include "capture_coordinator/export_handler.hpp"

namespace mz::capture_coordinator {

std::expected<records::JsonValue, std::string> handle_export(const ExportReplayCall&, std::shared_ptr<CaptureCoordinatorState>)
{
    return std::unexpected(std::string("capture_export_failed"));
}

} // namespace mz::capture_coordinator
