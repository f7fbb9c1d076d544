#pragma once
// A random source that hands out a fixed byte pattern, or fails.
#include "platform/random/random.hpp"

#include <cstdint>

namespace mz::fakes {

class FakeRandom final : public platform::RandomSource {
public:
    std::expected<void, std::string> fill(std::span<std::byte> out) override
    {
        if (fail)
            return std::unexpected(std::string("getrandom: simulated failure"));
        for (auto& b : out)
            b = std::byte(next++);
        return {};
    }
    std::uint8_t next = 0;
    bool fail = false;
};

} // namespace mz::fakes
