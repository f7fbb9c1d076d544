/*
 * Makes an Ed25519 key pair with libsodium and writes from it the minisign texts the updater
 * reads: a public key configuration and signature files. b64 does each base64 step, and every file
 * carries the key id held in id.
 */
#pragma once
// A minisign key pair and signer made at test time, in the file formats the release process uses.
#include <cstdlib>
#include <sodium.h>
#include <string>
#include <string_view>

namespace mz::shell::testing {

inline std::string b64(std::string_view bytes)
{
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL, which is dropped here: three bytes give 5, and
    // so a four-character result.
    out.resize(out.size() - 1);
    return out;
}

struct TestKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::string id = "ABCDEFGH";
    TestKey()
    {
        // Only a negative result is a failure; 1 means libsodium was already initialised.
        if (sodium_init() < 0)
            std::abort();
        crypto_sign_keypair(pk, sk);
    }
    std::string public_key_config() const
    {
        std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
        return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
    }
    std::string sign(std::string_view message, bool prehashed, std::string trusted = "timestamp:1 file:pkg") const
    {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        std::string_view input = message;
        // Prehashed mode signs the 64-byte BLAKE2b digest instead of the message and tags the
        // block ED, which tells a verifier to hash first.
        if (prehashed) {
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                nullptr, 0);
            input = std::string_view(reinterpret_cast<const char*>(digest), sizeof digest);
        }
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(input.data()), input.size(), sk);
        std::string sig_bytes(reinterpret_cast<char*>(sig), 64);
        std::string block = (prehashed ? "ED" : "Ed") + id + sig_bytes;
        // The global signature covers the raw signature and then the trusted comment, so changing
        // that comment breaks verification.
        std::string global_input = sig_bytes + trusted;
        unsigned char global[64];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()), global_input.size(), sk);
        return "untrusted comment: signature\n" + b64(block) + "\ntrusted comment: " + trusted + "\n"
            + b64(std::string_view(reinterpret_cast<char*>(global), 64)) + "\n";
    }
};

} // namespace mz::shell::testing
