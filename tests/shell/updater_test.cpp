/*
 * Checks three gates of the update path: minisign verification against a configured public key,
 * manifest parsing that offers only a strictly newer version, and a fetcher that refuses plain
 * HTTP. The tests compare exact error texts, so any change to an updater message must change them
 * too.
 */
#include "shell/updater.hpp"
#include "test_signing_key.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace {

using namespace mz::shell;
using namespace mz::shell::testing;

TEST(Updater, SignaturesVerifyOnlyForTheExactBytesAndTheConfiguredKey)
{
    TestKey key, other;
    std::string package = "package bytes";
    // Each signing mode that sign's second argument selects must fail on one changed byte and
    // under another key.
    for (bool prehashed : { false, true }) {
        auto signature = key.sign(package, prehashed);
        EXPECT_TRUE(verify_minisign(key.public_key_config(), signature, package));
        EXPECT_EQ(verify_minisign(key.public_key_config(), signature, "package bytez").error(), "update signature does not verify");
        EXPECT_FALSE(verify_minisign(other.public_key_config(), signature, package));
    }
    auto signature = key.sign(package, true);
    auto forged = signature;
    // The signature stays intact while its trusted comment changes (eight characters swapped for
    // eight), so the comment's own check must catch it.
    forged.replace(forged.find("file:pkg"), 8, "file:xyz");
    EXPECT_EQ(verify_minisign(key.public_key_config(), forged, package).error(), "update signature's trusted comment does not verify");
    EXPECT_EQ(verify_minisign("", signature, package).error(), "update public key is not configured");
}

TEST(Updater, OnlyAStrictlyNewerVersionIsOffered)
{
    auto manifest = [](std::string version) {
        return R"({"version":")" + version
            + R"(","notes":"n","pub_date":"2026-12-01","platforms":{"linux-x86_64":{"url":"https://dl.example/p.tar.gz","signature":")"
            + b64("sig") + R"("}}})";
    };
    EXPECT_FALSE(*parse_update_manifest(manifest("1.4.21"), "1.4.21"));
    // Versions compare numerically by part: 3 < 21, so there is no offer, though a text comparison
    // would call it newer.
    EXPECT_FALSE(*parse_update_manifest(manifest("1.4.3"), "1.4.21"));
    auto offer = parse_update_manifest(manifest("1.4.22"), "1.4.21");
    // The outer result is parse success and the inner one is the offer.
    ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((*offer)->version, "1.4.22");
    EXPECT_EQ((*offer)->signature, "sig");
    // A manifest missing its fields fails to parse instead of parsing to "no offer".
    EXPECT_FALSE(parse_update_manifest("{}", "1.4.21"));
    EXPECT_FALSE(parse_update_manifest(R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"http://x","signature":"c2ln"}}})",
        "1.4.21"));
    // Numerically, 10 > 9 in the second part.
    EXPECT_TRUE(version_is_newer("1.10.0", "1.9.9"));
    EXPECT_FALSE(version_is_newer("1.4", "1.3.0"));
}

TEST(Updater, TheFetcherRefusesPlainHttp)
{
    CurlFetcher fetcher;
    // The expected error is the scheme refusal naming the address, not a transfer failure.
    EXPECT_EQ(fetcher.fetch("http://127.0.0.1:1/latest.json", kManifestLimits, nullptr).error(),
        "refusing a non-HTTPS update address: http://127.0.0.1:1/latest.json");
}

} // namespace
