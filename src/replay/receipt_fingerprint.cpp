/*
 * Computes the byte count and SHA-256 of a stream through OpenSSL's EVP interface, either inline
 * (StreamFingerprint) or on a helper thread (BackgroundFingerprint). The background variant owns a
 * State holding one StreamFingerprint, a queue of span batches and two stop flags under one mutex.
 * Its update() starts the thread at the first batch and from then on only queues. Its finish()
 * raises closing, joins, and then reads the digest on the caller's thread, so the fingerprint is
 * only read once the thread has ended.
 */
#include "replay/receipt_fingerprint.hpp"

#include "replay/receipt_capture.hpp"

#include "lib/named_thread.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <openssl/evp.h>

namespace mz::window_capture {

struct StreamFingerprint::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

StreamFingerprint::StreamFingerprint()
    : m_context(std::make_unique<Context>())
{
    // A failed allocation or init leaves m_ok false, and every later update is then ignored.
    m_ok = m_context->ctx && EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr) == 1;
}

StreamFingerprint::~StreamFingerprint() = default;

void StreamFingerprint::update(std::span<const std::byte> bytes)
{
    if (!m_ok)
        return;
    // The size is counted first; on overflow the digest is not updated and the fingerprint stays
    // unusable.
    if (__builtin_add_overflow(m_size, std::uint64_t(bytes.size()), &m_size)
        || EVP_DigestUpdate(m_context->ctx, bytes.data(), bytes.size()) != 1)
        m_ok = false;
}

records::FileFingerprint StreamFingerprint::finish()
{
    std::array<std::byte, 32> digest {};
    unsigned int length = 0;
    if (m_ok && EVP_DigestFinal_ex(m_context->ctx, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1)
        m_ok = false;
    return records::FileFingerprint { m_size, hex_digest(digest) };
}

struct BackgroundFingerprint::State {
    StreamFingerprint fingerprint; // the hashing thread's while it runs, the caller's after
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex:
    std::deque<std::vector<std::span<const std::byte>>> queue;
    bool closing = false; // finish(): drain the queue, then end
    bool stopping = false; // destruction: end now
    // The caller's:
    bool started = false; // a thread was tried, at the first update
    JoinableThread thread;

    void run()
    {
        for (;;) {
            std::vector<std::span<const std::byte>> pieces;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || closing || !queue.empty(); });
                // stopping ends at once and drops the queued batches; closing ends only once the
                // queue is empty, so finish() gets every batch hashed.
                if (stopping || queue.empty())
                    return;
                pieces = std::move(queue.front());
                queue.pop_front();
            }
            // Hashing runs outside the lock, so the caller can queue the next batch meanwhile.
            for (auto piece : pieces)
                fingerprint.update(piece);
        }
    }
};

BackgroundFingerprint::BackgroundFingerprint()
    : m_state(std::make_unique<State>())
{
}

BackgroundFingerprint::~BackgroundFingerprint()
{
    if (!m_state->thread.joinable())
        return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_one();
    m_state->thread.join();
}

void BackgroundFingerprint::update(std::vector<std::span<const std::byte>> pieces)
{
    // started makes the spawn a one-time attempt; when SHA-256 is unavailable no thread is
    // spawned, and updates fall through to the inline path, where they do nothing.
    if (!m_state->thread.joinable() && !m_state->started && m_state->fingerprint.ok()) {
        // Started with its first batch waiting: while the writer keeps ahead the thread never sleeps, so
        // no wake-up pulls it back beside the writer.
        m_state->started = true;
        m_state->queue.push_back(std::move(pieces));
        if (auto spawned = spawn_named_thread_beside_caller("mz-clip-sha256", [state = m_state.get()] { state->run(); })) {
            m_state->thread = std::move(*spawned);
            return;
        }
        // The spawn failed: take the batch back and hash it here; every later call also hashes
        // inline, since started stays true.
        pieces = std::move(m_state->queue.front());
        m_state->queue.clear();
    }
    if (!m_state->thread.joinable()) {
        for (auto piece : pieces)
            m_state->fingerprint.update(piece);
        return;
    }
    {
        std::lock_guard lock(m_state->mutex);
        m_state->queue.push_back(std::move(pieces));
    }
    m_state->wake.notify_one();
}

std::optional<records::FileFingerprint> BackgroundFingerprint::finish()
{
    if (m_state->thread.joinable()) {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->closing = true;
        }
        m_state->wake.notify_one();
        // Joining makes the thread's writes to fingerprint visible here before it is read.
        m_state->thread.join();
    }
    if (!m_state->fingerprint.ok())
        return std::nullopt;
    auto fingerprint = m_state->fingerprint.finish();
    return m_state->fingerprint.ok() ? std::optional(std::move(fingerprint)) : std::nullopt;
}

} // namespace mz::window_capture
