/*
 * Decides whether the software encoder takes a frame: always the first, and later ones only when
 * slot minus last reaches (pending + 1) × 333,333, with every step clamped to int64 instead of
 * wrapping.
 */
#include "window_capture/software_pacing.hpp"

#include <limits>

namespace mz::window_capture {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t saturating_sub(std::int64_t a, std::int64_t b)
{
    std::int64_t out;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? kMax : std::numeric_limits<std::int64_t>::min();
    return out;
}

} // namespace

std::int64_t software_pacing_distance(std::uint64_t pending)
{
    const std::int64_t q = pending >= std::uint64_t(kMax) ? kMax : static_cast<std::int64_t>(pending);
    // Pending 2 gives 3 × 333,333 = 999,999; kMax skips the +1 so it cannot overflow.
    const std::int64_t q1 = q == kMax ? q : q + 1;
    std::int64_t out;
    if (__builtin_mul_overflow(q1, kSoftwareSampleDuration100ns, &out))
        return kMax;
    return out;
}

bool software_pacing_accepts(std::optional<std::int64_t> last, std::int64_t slot, std::uint64_t pending)
{
    if (!last)
        return true;
    return saturating_sub(slot, *last) >= software_pacing_distance(pending);
}

} // namespace mz::window_capture
