/*
 * Reads the test variables: automation is on only when MZ_TEST_AUTOMATION is exactly "1", and each
 * scripted dialog takes one line off the front of the answer file.
 */
#include "shell/test_hooks.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mz::shell {

bool automation_requested()
{
    const char* automation = std::getenv("MZ_TEST_AUTOMATION");
    return automation && std::strcmp(automation, "1") == 0;
}

std::optional<std::optional<std::string>> scripted_dialog_answer()
{
    const char* file = std::getenv("MZ_TEST_DIALOG_ANSWER_FILE");
    if (!automation_requested() || !file || !*file)
        return std::nullopt;

    std::string first, rest;
    {
        std::ifstream in(file);
        if (in && std::getline(in, first)) {
            std::ostringstream remaining;
            remaining << in.rdbuf();
            rest = remaining.str();
        }
    }
    {
        // Rewritten even when nothing was read, leaving the file empty, so a line once answered is
        // never answered again.
        std::ofstream out(file, std::ios::trunc);
        out << rest;
    }
    if (first.empty())
        return std::optional<std::string> {};
    return std::optional<std::string> { first };
}

} // namespace mz::shell
