// The control-request reader: any line, no crash; an accepted request names a known type.
#include "fuzz_support.hpp"

#include "records/control_request.hpp"

MZ_FUZZ_SEEDS({ R"({"type":"status","secret":"s"})" "\n",
    R"({"type":"exportReplay","secret":"s","requestId":"r1","captureSessionId":"session-1","runId":7,"startEpochMs":1,"endEpochMs":2})",
    R"({"type":"releaseCaptureSession","secret":"s","captureSessionId":"session-1"})",
    R"({"type":"flushRawSnapshot","secret":"s","captureSessionId":"session-1"})", R"({"type":"Status","secret":"s"})", "   " })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto request = mz::records::parse_control_request(mz::fuzz::text(data, size));
    if (request)
        (void)mz::records::json_name(mz::records::control_request_kind(*request));
    return 0;
}
