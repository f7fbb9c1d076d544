#pragma once
// Test helpers: a native log of the test's own in a temporary folder, and file reading.
#include "lib/native_log.hpp"

#include "fakes/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mz::runtime::test_support {

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Points the native log at <temp>/logs/native.log for the life of the object.
class LogCapture {
public:
    LogCapture()
    {
        reset_native_log_for_test();
        init_native_log(m_dir / "logs");
    }
    ~LogCapture() { reset_native_log_for_test(); }

    const fakes::TempDir& dir() const { return m_dir; }
    std::string text() const { return read_file(m_dir / "logs" / "native.log"); }
    // The logged messages, without their time stamps.
    std::vector<std::string> messages() const
    {
        std::istringstream in(text());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }

private:
    fakes::TempDir m_dir;
};

} // namespace mz::runtime::test_support
