// The raw-input snapshot reader: any bytes; what it accepts, written again and read back, is the same
// points (a version-2 file byte for byte), and so is the normalised list the worker would write.
#include "fuzz_support.hpp"

#include "raw_input/snapshot_file.hpp"

#include <algorithm>

namespace {
std::string encoded(std::initializer_list<mz::raw_input::RawPoint> points)
{
    auto bytes = mz::raw_input::encode_raw_snapshot(std::vector<mz::raw_input::RawPoint>(points));
    return { reinterpret_cast<const char*>(bytes.data()), bytes.size() };
}
} // namespace

MZ_FUZZ_SEEDS({ encoded({}), encoded({ { 1'700'000'000'000, 3, -4, 1 }, { 1'700'000'000'008, -1, 0, 0 } }),
    encoded({ { 1'700'000'000'000, 2, 2, 0 }, { 1'700'000'000'000, 0, 0, 3 }, { 1'700'000'000'000, -2, 5, 1 } }) })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace mz::raw_input;
    using mz::fuzz::check;
    std::span<const std::byte> input { reinterpret_cast<const std::byte*>(data), size };
    auto contents = parse_raw_snapshot(input);
    if (!contents)
        return 0;

    auto written = encode_raw_snapshot(contents->points);
    auto again = parse_raw_snapshot(written);
    check(again && again->version == 2 && again->points == contents->points);
    // Only the version byte may differ from what was read.
    check(written.size() == size && written[4] == std::byte { 2 });
    check(std::equal(written.begin(), written.begin() + 4, input.begin()));
    check(std::equal(written.begin() + 5, written.end(), input.begin() + 5));

    // The worker writes the normalised list: it reads back the same and is already in normal form.
    auto normalized = normalize_raw_points(contents->points);
    if (!normalized)
        return 0;
    auto reread = parse_raw_snapshot(encode_raw_snapshot(*normalized));
    check(reread && reread->points == *normalized);
    auto twice = normalize_raw_points(*normalized);
    check(twice && *twice == *normalized);
    return 0;
}
