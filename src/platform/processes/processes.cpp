#include "platform/processes/processes.hpp"

namespace mz::platform {

std::string process_image_name(std::string_view argv0)
{
    auto cut = argv0.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? argv0 : argv0.substr(cut + 1));
}

bool process_name_matches(std::string_view name, std::string_view wanted)
{
    if (name.size() != wanted.size())
        return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lower(name[i]) != lower(wanted[i]))
            return false;
    }
    return true;
}

} // namespace mz::platform
