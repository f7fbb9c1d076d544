/*
 * Exercises the embedded asset server and its helpers: each request path's asset key, content type
 * and whether a page policy comes back, the order of the policy's script-src hash list, the
 * directives of the configured base policy, the asset table's refusal of damaged compressed
 * streams, and path-key and percent-decoding normalisation.
 */
#include "app_config/asset_server.hpp"
#include "app_config/asset_table.hpp"
#include "app_config/csp.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

using mz::app_config::serve_asset;

// Builds a CSP hash source from the SHA-256 of the text in standard base64: 32 bytes encode to 44
// characters, which the 64-byte buffer holds together with EVP_EncodeBlock's terminating NUL. The
// result is wrapped as 'sha256-...'.
std::string sha256_source(std::string_view text)
{
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64] = {};
    int n = EVP_EncodeBlock(b64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), std::size_t(n)) + "'";
}

TEST(AssetServer, RequestPathsFindTheirAssets)
{
    struct Case {
        const char* path;
        const char* key;
        const char* type;
        bool policy;
    };
    // Every path answers 200. Unknown routes and missing chunk files fall back to /index.html, a
    // directory route maps to its index.html, an encoded slash is decoded before lookup, and dot
    // and doubled-slash segments collapse. Only the HTML answers carry a policy.
    Case cases[] = {
        { "/", "/index.html", "text/html", true },
        { "", "/index.html", "text/html", true },
        { "/index.html", "/index.html", "text/html", true },
        { "/settings", "/settings/index.html", "text/html", true },
        { "/settings/", "/settings/index.html", "text/html", true },
        { "/settings/index.txt", "/settings/index.txt", "text/plain", false },
        { "/%2Fhistory", "/history/index.html", "text/html", true },
        { "/_next/static/chunks/missing.js", "/index.html", "text/html", true },
        { "/_next/static/chunks/app.js", "/_next/static/chunks/app.js", "text/javascript", false },
        { "/404", "/404.html", "text/html", true },
        { "/nowhere/at/all", "/index.html", "text/html", true },
        { "/logo-mark.png", "/logo-mark.png", "image/png", false },
        { "/assets/math.woff2", "/assets/math.woff2", "font/woff2", false },
        { "/./settings//index.txt", "/settings/index.txt", "text/plain", false },
    };
    for (const auto& c : cases) {
        auto r = serve_asset(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.key, c.key) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
        EXPECT_EQ(r.policy.has_value(), c.policy) << c.path;
    }
}

TEST(AssetServer, PagePolicyListsScriptFileHashesThenThePagesInlineScripts)
{
    auto r = serve_asset("/settings");
    ASSERT_TRUE(r.policy);
    auto file_hash = sha256_source("console.log(\"app\");\n");
    auto inline_a = sha256_source("self.__route=\"settings\"");
    auto inline_b = sha256_source("self.__ready=1");
    // The expected policy is the configured one, then the script file hashes, then the page's
    // inline scripts in page order.
    std::string expected = mz::app_config::configured_policy() + "; script-src 'self' " + file_hash + " " + inline_a + " " + inline_b;
    EXPECT_EQ(*r.policy, expected);
    EXPECT_EQ(r.body.find("<div id=\"root\">settings</div>") != std::string::npos, true);
}

TEST(AssetServer, ConfiguredPolicyHasTheThreeDirectives)
{
    auto policy = mz::app_config::configured_policy();
    EXPECT_TRUE(policy.starts_with("connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:*"));
    EXPECT_NE(policy.find("; img-src 'self' asset: http://asset.localhost; media-src 'self' asset: http://asset.localhost "
                          "mirelo-zandit-media: http://mirelo-zandit-media.localhost"),
        std::string::npos);
    // The base policy has no script-src, because each page appends its own.
    EXPECT_EQ(policy.find("script-src"), std::string::npos);
    EXPECT_FALSE(policy.ends_with(";"));
}

TEST(AssetTable, DamagedStreamsDecodeToNothing)
{
    auto good = mz::app_config::asset_get("/settings/index.txt");
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, "0:{\"route\":\"settings\"}\n");
    // Lookups are case-sensitive, and damaged or empty compressed input decodes to nothing.
    EXPECT_FALSE(mz::app_config::asset_get("/Settings/index.txt"));
    EXPECT_FALSE(mz::app_config::brotli_decode("\x1b\xff\xff\xff garbage"));
    EXPECT_FALSE(mz::app_config::brotli_decode(""));
}

TEST(AssetKey, ComponentsAreNormalised)
{
    // Backslashes become slashes and "." and empty segments drop, but ".." is kept as it stands,
    // not resolved.
    EXPECT_EQ(mz::app_config::asset_key_for("a\\b/./c//d"), "/a/b/c/d");
    EXPECT_EQ(mz::app_config::asset_key_for("a/../b"), "/a/../b");
    // An invalid escape such as %zz passes through unchanged and a complete multi-byte sequence is
    // kept, while a lone %FF turns into a three-byte replacement sequence.
    EXPECT_EQ(mz::app_config::percent_decode("%2F%zz%E2%82%AC%FF"), "/%zz\xE2\x82\xAC\xEF\xBF\xBD");
}

} // namespace
