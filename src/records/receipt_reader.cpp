#include "records/receipt_reader.hpp"

namespace mz::records {

std::expected<ReceiptRecord, std::string> parse_receipt_record(std::string_view)
{
    return std::unexpected(std::string("receipt reader not built yet"));
}

} // namespace mz::records
