#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace {

using namespace mz::shell;

std::string b64(std::string_view bytes)
{
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A minisign key pair and signer made here, in the file formats the release process uses.
struct TestKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::string id = "ABCDEFGH";
    TestKey()
    {
        sodium_init();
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
        if (prehashed) {
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
            input = std::string_view(reinterpret_cast<const char*>(digest), sizeof digest);
        }
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(input.data()), input.size(), sk);
        std::string sig_bytes(reinterpret_cast<char*>(sig), 64);
        std::string block = (prehashed ? "ED" : "Ed") + id + sig_bytes;
        std::string global_input = sig_bytes + trusted;
        unsigned char global[64];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()), global_input.size(), sk);
        return "untrusted comment: signature\n" + b64(block) + "\ntrusted comment: " + trusted + "\n"
            + b64(std::string_view(reinterpret_cast<char*>(global), 64)) + "\n";
    }
};

TEST(Updater, SignaturesVerifyOnlyForTheExactBytesAndTheConfiguredKey)
{
    TestKey key, other;
    std::string package = "package bytes";
    for (bool prehashed : { false, true }) {
        auto signature = key.sign(package, prehashed);
        EXPECT_TRUE(verify_minisign(key.public_key_config(), signature, package));
        EXPECT_EQ(verify_minisign(key.public_key_config(), signature, "package bytez").error(), "update signature does not verify");
        EXPECT_FALSE(verify_minisign(other.public_key_config(), signature, package));
    }
    auto signature = key.sign(package, true);
    auto forged = signature;
    forged.replace(forged.find("file:pkg"), 8, "file:xyz");
    EXPECT_EQ(verify_minisign(key.public_key_config(), forged, package).error(), "update signature's trusted comment does not verify");
    EXPECT_EQ(verify_minisign("", signature, package).error(), "update public key is not configured");
}

TEST(Updater, OnlyAStrictlyNewerVersionIsOffered)
{
    auto manifest = [](std::string version) {
        return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01","platforms":{"linux-x86_64":{"url":"https://dl.example/p.tar.gz","signature":")"
            + b64("sig") + R"("}}})";
    };
    EXPECT_FALSE(*parse_update_manifest(manifest("1.4.21"), "1.4.21"));
    EXPECT_FALSE(*parse_update_manifest(manifest("1.4.3"), "1.4.21"));
    auto offer = parse_update_manifest(manifest("1.4.22"), "1.4.21");
    ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((*offer)->version, "1.4.22");
    EXPECT_EQ((*offer)->signature, "sig");
    EXPECT_FALSE(parse_update_manifest("{}", "1.4.21"));
    EXPECT_FALSE(parse_update_manifest(R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"http://x","signature":"c2ln"}}})", "1.4.21"));
    EXPECT_TRUE(version_is_newer("1.10.0", "1.9.9"));
    EXPECT_FALSE(version_is_newer("1.4", "1.3.0"));
}

TEST(Updater, TheFetcherRefusesPlainHttp)
{
    CurlFetcher fetcher;
    EXPECT_EQ(fetcher.fetch("http://127.0.0.1:1/latest.json", nullptr).error(), "refusing a non-HTTPS update address: http://127.0.0.1:1/latest.json");
}

} // namespace
