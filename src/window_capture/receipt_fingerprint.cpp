/*
 * Accumulates a byte count and a SHA-256 digest over pieces fed in order, through OpenSSL's EVP
 * digest API. The EVP context sits behind a private Context, so the header needs no OpenSSL
 * include. Any failure latches m_ok false: later updates are skipped, and finish() leaves the
 * digest bytes zero-filled.
 */
#include "window_capture/receipt_fingerprint.hpp"

#include "window_capture/receipt_capture.hpp"

#include <array>
#include <openssl/evp.h>

namespace mz::window_capture {

struct StreamFingerprint::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

StreamFingerprint::StreamFingerprint()
    : m_context(std::make_unique<Context>())
{
    // m_ok starts false when EVP_MD_CTX_new returned null, so update and finish never touch a null
    // context.
    m_ok = m_context->ctx && EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr) == 1;
}

StreamFingerprint::~StreamFingerprint() = default;

void StreamFingerprint::update(std::span<const std::byte> bytes)
{
    if (!m_ok)
        return;
    // The size is checked for overflow before the bytes are hashed; either failure latches m_ok
    // false for good.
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

} // namespace mz::window_capture
