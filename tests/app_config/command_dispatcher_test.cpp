/*
 * Runs dispatch_command against fake command bodies to pin its exact answers. Each known command
 * answers either ok with the body's JSON or not ok with an error in the framework's wording.
 * Unknown names are declined without touching the bodies, and the automatic flag is parsed on its
 * own. Argument failures and missing managed states stop before any body runs. A fresh
 * FakeCommandBodies for each case keeps recorded calls from leaking between cases.
 */
#include "lib/command_dispatcher.hpp"

#include "fake_command_bodies.hpp"

#include <gtest/gtest.h>

namespace {

using mz::CommandCall;
using mz::dispatch_command;
using mz::ManagedState;

// One table row: the command name, its payload, where nullopt stands for a bytes payload instead
// of JSON, whether the answer is ok, and the exact JSON text expected.
struct Expect {
    const char* name;
    std::optional<std::string_view> payload;
    bool ok;
    std::string json;
};

TEST(CommandDispatcher, AnswersEachCommandOrRejectsWithTheFrameworkTexts)
{
    // Extra keys are ignored. A missing key, a mistyped key or an array payload gives the
    // invalid-args text naming the key and the command. The optional path accepts absence and null
    // alike, and a body's own rejection comes back as not ok with its JSON object.
    const Expect cases[] = {
        { "scenario_open", R"({"scenarioName":"Tile Frenzy","extra":1})", true, R"({"status":"scenario_unmapped"})" },
        { "scenario_open", R"({})", false,
            R"("invalid args `scenarioName` for command `scenario_open`: command scenario_open missing required key scenarioName")" },
        { "desktop_runtime_connection", R"({})", false, R"("runtime.starting")" },
        { "desktop_append_frontend_log", R"({})", false,
            R"("invalid args `entry` for command `desktop_append_frontend_log`: command desktop_append_frontend_log missing required key entry")" },
        { "desktop_append_frontend_log", R"({"entry":"x"})", true, "null" },
        { "desktop_append_frontend_log", std::nullopt, false,
            R"("invalid args `entry` for command `desktop_append_frontend_log`: command desktop_append_frontend_log expected a value for key entry but the IPC call used a bytes payload")" },
        { "desktop_append_frontend_log", R"([1,2])", false,
            R"("invalid args `entry` for command `desktop_append_frontend_log`: command desktop_append_frontend_log missing required key entry")" },
        { "desktop_capture_coordinator_set_enabled", R"({"enabled":"yes"})", false,
            R"("invalid args `enabled` for command `desktop_capture_coordinator_set_enabled`: invalid type: string \"yes\", expected a boolean")" },
        { "desktop_capture_coordinator_set_enabled", R"({"enabled":true})", true, R"({"phase":"waiting_for_kovaak"})" },
        { "desktop_set_storage_location", R"({})", true, R"({"custom":true})" },
        { "desktop_set_storage_location", R"({"path":null})", true, R"({"custom":true})" },
        { "desktop_set_storage_location", R"({"path":5})", false,
            R"("invalid args `path` for command `desktop_set_storage_location`: invalid type: integer `5`, expected a string")" },
        { "desktop_set_storage_location", R"({"path":"small"})", false,
            R"({"availableBytes":1,"code":"storage_location.insufficient_space","requiredBytes":2})" },
        { "desktop_export_capture_diagnostics", R"({"path":"/tmp/d.json"})", true, R"("/tmp/d.json")" },
        { "desktop_export_capture_diagnostics", R"({"path":"rel.json"})", false, R"("diag.path_not_absolute")" },
        { "desktop_collect_capture_diagnostics", R"({})", true, R"("{\"schemaVersion\":\"capture_diagnostics.v11\"}")" },
        { "desktop_raw_input_status", R"({})", true, R"({"enabled":false})" },
        { "desktop_storage_location_status", R"({})", true, R"({"custom":false})" },
        { "desktop_capture_coordinator_status", R"({})", true, R"({"phase":"disabled"})" },
        { "desktop_window_capture_status", R"({})", true, R"({"enabled":false})" },
    };
    for (const auto& c : cases) {
        mz::fakes::FakeCommandBodies bodies;
        auto answer = dispatch_command(CommandCall { c.name, c.payload }, bodies);
        // A known name must always produce an answer, even when the answer is an error.
        ASSERT_TRUE(answer) << c.name;
        // value_or("<bytes>") labels the nullopt row in failure messages.
        EXPECT_EQ(answer->ok, c.ok) << c.name << " " << c.payload.value_or("<bytes>");
        EXPECT_EQ(answer->json, c.json) << c.name << " " << c.payload.value_or("<bytes>");
    }
}

TEST(CommandDispatcher, UnknownNamesAreDeclinedUntouched)
{
    mz::fakes::FakeCommandBodies bodies;
    // Matching is exact and case-sensitive: a capitalised name, a prefix, a suffixed name, an
    // empty name and a plugin-style name are each declined with an empty result, not an error
    // answer.
    for (auto name : { "Desktop_runtime_connection", "desktop_runtime", "plugin:window|show", "", "desktop_runtime_connectionX" })
        EXPECT_FALSE(dispatch_command(CommandCall { name, "{}" }, bodies)) << name;
    EXPECT_TRUE(bodies.calls.empty());
    EXPECT_EQ(mz::command_not_found_text("x"), "Command x not found");
}

TEST(CommandDispatcher, CaptureSwitchIsTheUsersUnlessMarkedAutomatic)
{
    // A null or false automatic counts as the user's own switch; only true adds the ":automatic"
    // mark, for enabling and disabling alike.
    const std::pair<const char*, const char*> cases[] = {
        { R"({"enabled":true})", "set_enabled:true" },
        { R"({"enabled":true,"automatic":null})", "set_enabled:true" },
        { R"({"enabled":true,"automatic":false})", "set_enabled:true" },
        { R"({"enabled":true,"automatic":true})", "set_enabled:true:automatic" },
        { R"({"enabled":false,"automatic":true})", "set_enabled:false:automatic" },
    };
    for (const auto& [payload, call] : cases) {
        mz::fakes::FakeCommandBodies bodies;
        dispatch_command(CommandCall { "desktop_capture_coordinator_set_enabled", payload }, bodies);
        EXPECT_EQ(bodies.calls, std::vector<std::string> { call }) << payload;
    }
    mz::fakes::FakeCommandBodies bodies;
    // A mistyped automatic is rejected before the body runs, even though enabled itself is valid.
    auto answer = dispatch_command(CommandCall { "desktop_capture_coordinator_set_enabled", R"({"enabled":true,"automatic":"yes"})" },
        bodies);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json,
        R"("invalid args `automatic` for command `desktop_capture_coordinator_set_enabled`: invalid type: string \"yes\", expected a boolean")");
    EXPECT_TRUE(bodies.calls.empty());
}

TEST(CommandDispatcher, BadArgumentsAndMissingStatesNeverRunTheBody)
{
    mz::fakes::FakeCommandBodies bodies;
    // An enabled of 1 is not coerced to a boolean, and a missing required path is rejected;
    // neither call reaches the body.
    dispatch_command(CommandCall { "desktop_capture_coordinator_set_enabled", R"({"enabled":1})" }, bodies);
    dispatch_command(CommandCall { "desktop_export_capture_diagnostics", R"({})" }, bodies);
    EXPECT_TRUE(bodies.calls.empty());

    // With the raw input state marked missing, a command that needs it fails with the
    // state-not-managed text naming the rawInput field, even though its arguments are valid.
    bodies.missing_states = { ManagedState::RawInput };
    auto answer = dispatch_command(CommandCall { "desktop_export_capture_diagnostics", R"({"path":"/x"})" }, bodies);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json,
        R"("state not managed for field `rawInput` on command `desktop_export_capture_diagnostics`. You must call `.manage()` before using this command")");
    EXPECT_TRUE(bodies.calls.empty());
}

} // namespace
