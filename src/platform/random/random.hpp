#pragma once
// Cryptographic random bytes from the operating system.
#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace mz::platform {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills every byte or fails with a text naming the call and the system error.
    virtual std::expected<void, std::string> fill(std::span<std::byte> out) = 0;
};

// getrandom(2); thread-safe.
RandomSource& system_random();

} // namespace mz::platform
