#pragma once
// Strict reader of a stored receipt (capture_receipt.v1), the inverse of its file form.
//
// Rules: exactly one JSON value with only whitespace (space, tab, LF, CR) around it, no byte-order mark;
// each record as an object (keys in any order, a known key twice fails, unknown keys are skipped even when
// repeated, every known key required, no null anywhere) or as an array of its values in key order;
// integers must fit their exact width and carry no fraction or exponent (1.0, 1e3, "1" fail); qpcNs is any
// digit run up to 2^128-1; scale is any number that fits a double. An absent geometryEvents reads as an
// empty list (also a 9-element replay array); geometryEvents:null fails.
// Stateless and thread-safe. Error texts are for logs only: callers report "capture receipt is malformed".
#include "records/receipt.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace mz::records {

std::expected<ReceiptRecord, std::string> parse_receipt_record(std::string_view bytes);

} // namespace mz::records
