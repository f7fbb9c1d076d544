// The control-request reader: any line; an accepted request, written back in either form, reads as the
// same request, and whitespace after the line never changes whether it is accepted.
#include "fuzz_support.hpp"

#include "records/control_request.hpp"
#include "records/json.hpp"

MZ_FUZZ_SEEDS({ R"({"type":"status","secret":"s"})"
                "\n",
    R"({"type":"exportReplay","secret":"s","requestId":"r1","captureSessionId":"session-1","runId":7,"startEpochMs":1,"endEpochMs":2})",
    R"({"type":"releaseCaptureSession","secret":"s","captureSessionId":"session-1"})",
    R"({"type":"flushRawSnapshot","secret":"s","captureSessionId":"session-1"})", R"({"type":"Status","secret":"s"})", "   ",
    R"(["exportReplay","s\u00e9\"","r",18446744073709551615,"c",-9223372036854775808,-1])" })

namespace {

using namespace mz::records;

enum class Form { Object, Array };

// The request in the given form; the object form puts "type" last, so the reader meets it after the
// members it decides about.
std::string written(const ControlRequestWire& request, Form form)
{
    std::string out;
    JsonWriter w(out);
    auto text = [&](std::string_view name, const std::string& value) {
        if (form == Form::Object)
            w.key(name);
        w.string(value);
    };
    auto number = [&](std::string_view name, auto value) {
        if (form == Form::Object)
            w.key(name);
        if constexpr (std::is_signed_v<decltype(value)>)
            w.int64(value);
        else
            w.uint64(value);
    };
    auto kind = json_name(control_request_kind(request));
    if (form == Form::Object)
        w.begin_object();
    else
        w.begin_array(), w.string(kind);
    std::visit(
        [&](const auto& r) {
            text("secret", r.secret);
            if constexpr (requires { r.request_id; }) {
                text("requestId", r.request_id);
                number("runId", r.run_id);
            }
            if constexpr (requires { r.capture_session_id; })
                text("captureSessionId", r.capture_session_id);
            if constexpr (requires { r.start_epoch_ms; }) {
                number("startEpochMs", r.start_epoch_ms);
                number("endEpochMs", r.end_epoch_ms);
            }
        },
        request);
    if (form == Form::Object)
        w.member_string("type", kind), w.end_object();
    else
        w.end_array();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using mz::fuzz::check;
    auto line = mz::fuzz::text(data, size);
    auto request = parse_control_request(line);
    check(parse_control_request(std::string(line) + " \r\n").has_value() == request.has_value());
    if (!request) {
        check(!request.error().empty());
        return 0;
    }
    // The object form identifies the request: equal texts mean equal kinds and values.
    auto object_form = written(*request, Form::Object);
    for (auto form : { Form::Object, Form::Array }) {
        auto again = parse_control_request(written(*request, form));
        check(again && written(*again, Form::Object) == object_form);
    }
    return 0;
}
