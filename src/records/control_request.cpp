#include "records/control_request.hpp"

namespace mz::records {

std::expected<ControlRequestWire, std::string> parse_control_request(std::string_view)
{
    return std::unexpected(std::string("control request reader not built yet"));
}

} // namespace mz::records
