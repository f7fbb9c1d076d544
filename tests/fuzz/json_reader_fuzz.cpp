// The strict JSON reader, with a write/read-back check: whatever it accepts is written and read again
// to the same value.
#include "fuzz_support.hpp"

#include "records/strict_json.hpp"

MZ_FUZZ_SEEDS({ R"({"a":[1,-2.5e3,true,null,"x\u00e9\ud83d\ude00"],"b":{}})", "[]", R"("\"\\\/\b\f\n\r\t")",
    "18446744073709551615", "-9223372036854775808", "1e400", R"({"a":1,"a":2})" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto value = mz::records::parse_json_value(mz::fuzz::text(data, size));
    if (!value)
        return 0;
    for (auto layout : { false, true }) {
        auto written = layout ? value->dump_pretty() : value->dump();
        auto again = mz::records::parse_json_value(written);
        mz::fuzz::check(again.has_value());
        mz::fuzz::check(*again == *value);
    }
    return 0;
}
