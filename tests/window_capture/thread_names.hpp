#pragma once
// This process's threads by the name the kernel shows for them.
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mz::test {

// The ids of this process's threads of that name (a thread's helpers, such as its encoder's, inherit
// its name).
inline std::vector<pid_t> threads_named(const std::string& name)
{
    std::vector<pid_t> found;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string got;
            std::getline(comm, got);
            if (got == name)
                found.push_back(std::atoi(entry->d_name));
        }
        closedir(dir);
    }
    return found;
}

} // namespace mz::test
