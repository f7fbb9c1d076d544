/*
 * Checks the generated application context against fixed identity, window, icon and
 * plugin-settings values, and checks that parse_version accepts only exactly three dot-separated
 * integer parts.
 */
#include "app_config/app_config.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ApplicationContext, CarriesTheIdentityWindowAndPluginSettings)
{
    auto context = mz::app_config::generate_context();
    EXPECT_EQ(context.product_name, "Mirelo Zandit");
    EXPECT_EQ(context.version, "1.4.21");
    EXPECT_EQ(context.identifier, "com.mirelozandit.desktop");
    EXPECT_EQ(context.package.major, 1);
    EXPECT_EQ(context.package.minor, 4);
    EXPECT_EQ(context.package.patch, 21);
    EXPECT_EQ(context.window.label, "main");
    EXPECT_EQ(context.window.width, 1280);
    EXPECT_EQ(context.window.min_height, 640);
    EXPECT_FALSE(context.window.visible);
    EXPECT_FALSE(context.window.decorations);
    EXPECT_EQ(context.default_icon_rgba.size(), 262144u);
    EXPECT_NE(context.plugin_settings_json.find("{\"deep-link\":{\"desktop\":{\"schemes\":[\"mirelozandit\"]}}"), std::string::npos);
    EXPECT_NE(context.plugin_settings_json.find("\"installMode\":\"passive\""), std::string::npos);
}

TEST(ApplicationContext, VersionParsing)
{
    int a = 0, b = 0, c = 0;
    EXPECT_TRUE(mz::app_config::parse_version("1.4.21", a, b, c));
    EXPECT_EQ(c, 21);
    // Two parts, four parts, a non-digit part, an empty string and a trailing suffix are all
    // rejected; the outputs are not checked after a rejection.
    for (auto bad : { "1.4", "1.4.21.0", "1.x.2", "", "1.4.21-beta" })
        EXPECT_FALSE(mz::app_config::parse_version(bad, a, b, c)) << bad;
}

} // namespace
