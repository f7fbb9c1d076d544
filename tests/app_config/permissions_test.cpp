/*
 * Pins the app's permission rules: the exact size of the plugin-command allowlist, sample keys on
 * each side of it, the URL forms the opener admits, and which senders may issue commands.
 */
#include "app_config/permissions.hpp"

#include <gtest/gtest.h>

namespace {

using mz::app_config::check_plugin_command;
using mz::app_config::opener_url_allowed;

TEST(Permissions, OnlyTheGrantedPluginCommandsRunForWindowMain)
{
    // The count is fixed at 108, so adding or dropping any grant fails here even when the sampled
    // keys still pass.
    EXPECT_EQ(mz::app_config::allowed_plugin_commands().size(), 108u);
    for (auto key : { "plugin:window|start_dragging", "plugin:window|show", "plugin:process|restart", "plugin:opener|open_url",
             "plugin:updater|check", "plugin:deep-link|get_current", "plugin:dialog|save", "plugin:media|base_url" })
        EXPECT_TRUE(check_plugin_command(key, "main", true)) << key;
    // Near misses such as "plugin:media|base_url_x" show that keys must match whole, not by
    // prefix, and every denial carries the same error text.
    for (auto key : { "plugin:window|set_size", "plugin:window|hide", "plugin:process|exit", "plugin:opener|open_path",
             "plugin:dialog|message", "plugin:deep-link|register", "plugin:media|nope", "plugin:media|base_url_x" })
        EXPECT_EQ(check_plugin_command(key, "main", true).error(), std::string("Command ") + key + " not allowed by ACL");
    // The window label and the top-frame flag must both hold; either one alone is refused.
    EXPECT_FALSE(check_plugin_command("plugin:window|show", "other", true));
    EXPECT_FALSE(check_plugin_command("plugin:window|show", "main", false));
}

TEST(Permissions, OpenerAdmitsOnlyItsUrlScopes)
{
    for (auto url : { "steam://run/824270", "https://example.org/x", "http://a", "mailto:a@b", "tel:123", "HTTPS://X" })
        EXPECT_TRUE(opener_url_allowed(url)) << url;
    // The empty string and a bare scheme word are both refused.
    for (auto url : { "file:///etc/passwd", "javascript:alert(1)", "/home/user", "ftp://x", "steam", "" })
        EXPECT_FALSE(opener_url_allowed(url)) << url;
}

TEST(Permissions, CommandsComeOnlyFromTheMainTopFrameOnTheAppOrigin)
{
    using mz::app_config::is_trusted_command_sender;
    EXPECT_TRUE(is_trusted_command_sender("main", true, "mirelo-zandit://localhost"));
    EXPECT_FALSE(is_trusted_command_sender("main", false, "mirelo-zandit://localhost"));
    EXPECT_FALSE(is_trusted_command_sender("main", true, "https://evil.example"));
    // A host that merely begins with the app origin is refused, so the origin must match in full.
    EXPECT_FALSE(is_trusted_command_sender("main", true, "mirelo-zandit://localhost.evil"));
    EXPECT_FALSE(is_trusted_command_sender("other", true, "mirelo-zandit://localhost"));
}

} // namespace
