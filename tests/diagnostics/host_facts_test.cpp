// The Linux host facts against what the system says by other means.
#include "diagnostics/host_facts.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <sys/utsname.h>
#include <unistd.h>

namespace mz::diagnostics {
namespace {

TEST(LinuxHostFacts, ReportTheKernelTheProcessorsAndTheTimeZone)
{
    auto& host = system_host_facts();
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(host.host_version(), std::string("Linux ") + u.release);
    EXPECT_EQ(host.processor_count(), std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)));
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    EXPECT_EQ(host.utc_offset_ms(), std::int64_t(local.tm_gmtoff) * 1000);
    // Render nodes are optional (none in a container); every name is a non-empty text.
    for (const auto& name : host.gpu_names())
        EXPECT_FALSE(name.empty());
    if (auto cpu = host.processor_identifier()) {
        EXPECT_FALSE(cpu->empty());
    }
}

} // namespace
} // namespace mz::diagnostics
