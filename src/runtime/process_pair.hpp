#pragma once
// One running pair of companion programs, and how a child is stopped.
#include "platform/child_process/child_process.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace mz::runtime {

struct StopTimings {
    std::chrono::milliseconds grace { 800 };
    std::chrono::milliseconds poll { 20 };
};

// Closes the child's stdin (it is expected to end on that end of file), polls for its end until the
// grace time has passed, then kills its whole process group and the child, and reaps it. The group is
// killed in every case, while the unreaped child still holds the group id, so nothing the child started
// outlives it. Never fails; safe on a child that has already ended.
void stop_child_process(platform::ChildProcess& child, const StopTimings& timings);

struct RuntimeProcessPair {
    RuntimeProcessPair() = default;
    RuntimeProcessPair(const RuntimeProcessPair&) = delete;
    RuntimeProcessPair& operator=(const RuntimeProcessPair&) = delete;
    // Releasing a pair stops both children (drop_runtime_pair).
    ~RuntimeProcessPair();

    std::unique_ptr<platform::ChildProcess> runtime;
    std::unique_ptr<platform::ChildProcess> sidecar;
    std::string base_url;
    std::string token;
    std::string sidecar_url;
    StopTimings stop;
};

// Takes both children out of the pair and stops them in parallel, one thread each, and waits for both.
// A second call finds nothing to stop.
void drop_runtime_pair(RuntimeProcessPair& pair);

// "local runtime exited unexpectedly" or "Coach sidecar exited unexpectedly" (the runtime is asked first)
// when one of the children has ended; a failed question counts as a running child.
std::optional<std::string> runtime_pair_exit_reason(RuntimeProcessPair& pair);

} // namespace mz::runtime
