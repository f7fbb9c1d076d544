// The launcher entry writer: for any executable path, either a refusal or an entry of the same eleven
// lines with one Exec key.
#include "fuzz_support.hpp"

#include "lib/text.hpp"
#include "shell/deep_link_registration.hpp"

#include <algorithm>

MZ_FUZZ_SEEDS({ "/opt/mirelo zandit/mirelo-zandit", "/home/u/new\nExec=evil", "/h/100%u/\"q\"/b\\s/$x`y`", "/h/\r\t/x" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto entry = mz::shell::deep_link_desktop_entry(std::string(mz::fuzz::text(data, size)));
    if (!entry)
        return 0;
    mz::fuzz::check(std::count(entry->begin(), entry->end(), '\n') == 10);
    mz::fuzz::check(entry->find("\nExec=") == entry->rfind("\nExec="));
    mz::fuzz::check(mz::is_valid_utf8(*entry));
    for (char c : *entry)
        mz::fuzz::check(static_cast<unsigned char>(c) >= 0x20 || c == '\n');
    return 0;
}
