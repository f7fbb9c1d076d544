/*
 * Stops children. stop_child_process closes stdin, polls until the grace deadline, then kills the
 * group and the child and reaps it. drop_runtime_pair runs one stop per child on its own thread
 * and joins them all. runtime_pair_exit_reason reports the first child found ended.
 */
#include "runtime/process_pair.hpp"

#include "lib/named_thread.hpp"

#include <thread>
#include <vector>

namespace mz::runtime {

namespace {

bool has_exited(platform::ChildProcess& child)
{
    auto status = child.try_wait();
    // A child counts as ended only if the query succeeds and holds a status; a failed try_wait
    // reads as still running.
    return status && status->has_value();
}

} // namespace

void stop_child_process(platform::ChildProcess& child, const StopTimings& timings)
{
    child.take_stdin().reset();
    auto deadline = std::chrono::steady_clock::now() + timings.grace;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if ((exited = has_exited(child)))
            break;
        std::this_thread::sleep_for(timings.poll);
    }
    // One last check after the deadline, so a child that ended during the final sleep is not
    // killed on its own.
    if (!exited)
        exited = has_exited(child);
    child.kill_group();
    if (!exited)
        child.kill();
    (void)child.reap();
}

RuntimeProcessPair::~RuntimeProcessPair()
{
    drop_runtime_pair(*this);
}

void drop_runtime_pair(RuntimeProcessPair& pair)
{
    std::vector<std::unique_ptr<platform::ChildProcess>> children;
    if (pair.runtime)
        children.push_back(std::move(pair.runtime));
    if (pair.sidecar)
        children.push_back(std::move(pair.sidecar));
    std::vector<JoinableThread> stoppers;
    for (auto& child : children) {
        auto* target = child.get();
        // Each thread gets a raw pointer; the owning vector is cleared only after the joins, so
        // the pointers stay valid.
        auto stopper = spawn_named_thread("desktop-runtime-stop",
            [target, timings = pair.stop] { stop_child_process(*target, timings); });
        if (stopper)
            stoppers.push_back(std::move(*stopper));
        else
            stop_child_process(*target, pair.stop); // no thread to spare: stop it here instead
    }
    for (auto& stopper : stoppers)
        stopper.join();
    children.clear(); // closes the remaining pipe ends
}

std::optional<std::string> runtime_pair_exit_reason(RuntimeProcessPair& pair)
{
    if (pair.runtime && has_exited(*pair.runtime))
        return "local runtime exited unexpectedly";
    if (pair.sidecar && has_exited(*pair.sidecar))
        return "Coach sidecar exited unexpectedly";
    return std::nullopt;
}

} // namespace mz::runtime
