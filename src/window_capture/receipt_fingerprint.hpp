#pragma once
// Size and SHA-256 of a byte stream, fed piece by piece: the clip writer fingerprints its bytes as it
// writes them, so the receipt need not read a fresh clip back.
#include "records/receipt.hpp"

#include <cstddef>
#include <memory>
#include <span>

namespace mz::window_capture {

class StreamFingerprint {
public:
    StreamFingerprint();
    ~StreamFingerprint();
    StreamFingerprint(const StreamFingerprint&) = delete;
    StreamFingerprint& operator=(const StreamFingerprint&) = delete;

    // False when SHA-256 is unavailable or the size overflowed; the fingerprint is then unusable.
    bool ok() const { return m_ok; }
    void update(std::span<const std::byte> bytes);
    // The size and lower-case hex digest of everything fed so far. Call once.
    records::FileFingerprint finish();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
    std::uint64_t m_size = 0;
    bool m_ok = false;
};

} // namespace mz::window_capture
