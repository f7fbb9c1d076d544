#pragma once
// Size and SHA-256 of a byte stream, fed piece by piece: the clip writer fingerprints its bytes as it
// writes them, so the receipt need not read a fresh clip back.
#include "records/receipt.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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

// A StreamFingerprint fed on a thread of its own (started at the first update, on another CPU than the
// caller's), so a clip is hashed while its writer goes on writing it. Pieces are hashed in the order
// they were queued; where no thread can be started they are hashed as they are queued. NB: queued bytes
// are read later, so they must stay valid and unchanged until finish() returns or the object is
// destroyed. One caller thread at a time.
class BackgroundFingerprint {
public:
    BackgroundFingerprint();
    // Stops without hashing what is still queued, and joins the thread.
    ~BackgroundFingerprint();
    BackgroundFingerprint(const BackgroundFingerprint&) = delete;
    BackgroundFingerprint& operator=(const BackgroundFingerprint&) = delete;

    void update(std::vector<std::span<const std::byte>> pieces);
    // Waits until every queued piece is hashed; their size and digest, or nullopt when SHA-256 was
    // unavailable. Call once.
    std::optional<records::FileFingerprint> finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace mz::window_capture
