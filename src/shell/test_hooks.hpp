#pragma once
// What only end-to-end tests may switch on in a running program. A WebDriver session drives the window
// (MZ_TEST_AUTOMATION=1), and since it cannot operate a native file dialog, with
// MZ_TEST_DIALOG_ANSWER_FILE naming a file a folder or save dialog is not shown: its answer is the first
// line of that file, which is taken out of the file (an empty line, or no line at all, is a cancelled
// dialog).
//
// Two implementations, chosen when a program is linked: test_hooks.cpp (the programs of a build
// configured with MZ_TEST_HOOKS=ON, the one the scripts and the end-to-end tests use) and
// test_hooks_absent.cpp (every installed program): there, neither variable means anything, and another
// program on the machine cannot drive the window or choose where the user's data goes.
#include <optional>
#include <string>

namespace mz::shell {

// Whether the window may be driven by WebDriver.
bool automation_requested();

// Nothing when dialogs run as usual; otherwise the scripted answer (empty inside = cancelled).
std::optional<std::optional<std::string>> scripted_dialog_answer();

} // namespace mz::shell
