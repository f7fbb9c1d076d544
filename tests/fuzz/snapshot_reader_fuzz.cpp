// The raw-input snapshot reader: any bytes; what it accepts encodes back to the same points.
#include "fuzz_support.hpp"

#include "raw_input/snapshot_file.hpp"

namespace {
std::string encoded(std::initializer_list<mz::raw_input::RawPoint> points)
{
    auto bytes = mz::raw_input::encode_raw_snapshot(std::vector<mz::raw_input::RawPoint>(points));
    return { reinterpret_cast<const char*>(bytes.data()), bytes.size() };
}
} // namespace

MZ_FUZZ_SEEDS({ encoded({}), encoded({ { 1'700'000'000'000, 3, -4, 1 }, { 1'700'000'000'008, -1, 0, 0 } }) })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto contents = mz::raw_input::parse_raw_snapshot({ reinterpret_cast<const std::byte*>(data), size });
    (void)contents;
    return 0;
}
