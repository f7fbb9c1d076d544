#pragma once
// End-to-end tests only. A WebDriver session cannot operate a native file dialog, so under
// MZ_TEST_AUTOMATION=1 with MZ_TEST_DIALOG_ANSWER_FILE naming a file, a folder or save dialog is not
// shown: its answer is the first line of that file, which is taken out of the file (an empty line, or
// no line at all, is a cancelled dialog). Without both variables dialogs run as usual.
#include <optional>
#include <string>

namespace mz::shell {

// Nothing when dialogs run as usual; otherwise the scripted answer (empty inside = cancelled).
std::optional<std::optional<std::string>> scripted_dialog_answer();

} // namespace mz::shell
