// The receipt reader over any bytes.
#include "fuzz_support.hpp"

#include "records/receipt_reader.hpp"
#include "records/sample_records.hpp"

MZ_FUZZ_SEEDS({ mz::records::testing::kSampleReceiptBytes, "{}", "[]" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)mz::records::parse_receipt_record(mz::fuzz::text(data, size));
    // The parsed result is discarded: a run fails only if the reader crashes, since no property of
    // the receipt is checked.
    return 0;
}
