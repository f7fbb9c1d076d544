/*
 * Tests for lifting capture threads through a realtime broker and for its failure log line.
 * join_mmcss_capture_task asks the broker to raise the calling thread, keeping the level within
 * the broker's floor. The atomic flag passed in allows at most one failure line, however many
 * threads fail. Fake brokers check the request values. StandinRealtimeKit serves the RealtimeKit
 * D-Bus interface from its own GLib main loop, so the real broker can be driven end to end. The
 * fixture points the native log at its folder so failure_lines can count lines.
 */
#include "lib/thread_priority.hpp"

#include "fakes/realtime_broker_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "lib/native_log.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using mz::fakes::RealtimeBrokerFake;

// Matched as a substring, because each log line starts with its time stamp.
constexpr const char* kFailureLine = "[thread-priority] MMCSS AvSetMmThreadCharacteristicsW(Capture) failed";

class ThreadPriorityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mz::reset_native_log_for_test();
        mz::init_native_log(dir / "logs");
    }
    void TearDown() override { mz::reset_native_log_for_test(); }

    // Rereads the whole log on each call; a missing file counts as zero lines.
    int failure_lines() const
    {
        std::ifstream in(dir / "logs" / "native.log");
        int count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find(kFailureLine) != std::string::npos;
        return count;
    }

    mz::fakes::TempDir dir;
};

// Runs `body` on a new thread and returns the kernel id it ran under.
std::uint64_t on_new_thread(auto body)
{
    std::uint64_t id = 0;
    // The thread is joined at once, so id is written before it is returned, and body runs off the
    // caller's thread.
    std::thread([&] {
        id = mz::platform::current_thread_id();
        body();
    }).join();
    return id;
}

TEST_F(ThreadPriorityTest, AsksTheBrokerToLiftTheCallingThreadWithinItsFloor)
{
    struct Case {
        int floor;
        int asked;
    };
    // The level asked for is the larger of the floor and -10. Floors of -15 and -20 give -10,
    // while -5 and 0 are passed unchanged.
    for (auto c : { Case { -15, -10 }, Case { -20, -10 }, Case { -5, -5 }, Case { 0, 0 } }) {
        SCOPED_TRACE(c.floor);
        RealtimeBrokerFake broker;
        broker.floor = c.floor;
        std::atomic<bool> logged { false };
        auto id = on_new_thread([&] { mz::join_mmcss_capture_task(broker, logged); });
        auto requests = broker.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].thread_id, id);
        EXPECT_EQ(requests[0].nice, c.asked);
    }
    EXPECT_EQ(failure_lines(), 0);
}

TEST_F(ThreadPriorityTest, AMissingOrRefusingBrokerIsLoggedOnceForAllThreads)
{
    RealtimeBrokerFake absent; // a new machine: no broker on the bus
    std::atomic<bool> logged { false };
    for (int start = 0; start < 3; ++start)
        on_new_thread([&] { mz::join_mmcss_capture_task(absent, logged); });
    // With no broker, no request is sent. All three threads share one flag, so exactly one line is
    // logged.
    EXPECT_TRUE(absent.requests().empty());
    EXPECT_EQ(failure_lines(), 1);

    RealtimeBrokerFake refusing;
    refusing.floor = -15;
    // A refusing broker still receives each thread's request, and with a new flag the log gains
    // exactly one more line.
    refusing.refuse = "Operation not permitted";
    std::atomic<bool> logged_again { false };
    for (int start = 0; start < 3; ++start)
        on_new_thread([&] { mz::join_mmcss_capture_task(refusing, logged_again); });
    EXPECT_EQ(refusing.requests().size(), 3u);
    EXPECT_EQ(failure_lines(), 2);
}

// A broker on a private bus, answering as RealtimeKit does: MinNiceLevel, MakeThreadHighPriority(t, i).
class StandinRealtimeKit {
public:
    // Waits until run() has connected and asked for the name, so owns_name is settled once the
    // constructor returns.
    explicit StandinRealtimeKit(std::string address)
        : m_address(std::move(address))
        , m_thread([this] { run(); })
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_ready; });
    }
    ~StandinRealtimeKit()
    {
        // m_loop is set before m_ready, which the constructor waited for. Quitting lets run()
        // release the bus and context before the join.
        g_main_loop_quit(m_loop);
        m_thread.join();
    }
    bool owns_name() const { return m_owned; }
    std::vector<std::pair<std::uint64_t, int>> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    static constexpr const char* kXml = "<node><interface name='org.freedesktop.RealtimeKit1'>"
                                        "<method name='MakeThreadHighPriority'><arg type='t' direction='in'/>"
                                        "<arg type='i' direction='in'/></method>"
                                        "<property name='MinNiceLevel' type='i' access='read'/></interface></node>";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
        GDBusMethodInvocation* invocation, gpointer self)
    {
        auto* kit = static_cast<StandinRealtimeKit*>(self);
        // Only MakeThreadHighPriority is served; any other method gets the standard unknown-method
        // error.
        if (std::string(method) != "MakeThreadHighPriority")
            return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        guint64 thread = 0;
        gint32 nice = 0;
        // (ti) is a 64-bit thread id and a 32-bit nice level. The pair is recorded under the lock
        // for the test thread to read.
        g_variant_get(args, "(ti)", &thread, &nice);
        {
            std::lock_guard lock(kit->m_mutex);
            kit->m_requests.emplace_back(thread, nice);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer)
    {
        // Every property read answers -15, the MinNiceLevel the test expects.
        return g_variant_new_int32(-15);
    }

    void run()
    {
        GMainContext* context = g_main_context_new();
        // A private context made thread default, so this connection's callbacks run on this
        // thread's loop rather than the test's.
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        // Connects as a client of a message bus at the given address, so it can own a well-known
        // name.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(m_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        if (bus) {
            static const GDBusInterfaceVTable vtable { on_call, on_get, nullptr, {} };
            g_dbus_connection_register_object(bus, "/org/freedesktop/RealtimeKit1", info->interfaces[0], &vtable, this, nullptr,
                nullptr);
            // Asks the bus for the RealtimeKit name and waits up to 2000 ms; with no reply,
            // m_owned stays false.
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.RealtimeKit1", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                m_owned = answer == 1; // primary owner
                g_variant_unref(reply);
            }
        }
        {
            // Ready is set even if the connection failed, so the constructor never waits forever;
            // owns_name then reports false.
            std::lock_guard lock(m_mutex);
            m_ready = true;
        }
        m_cv.notify_all();
        // Blocks until the destructor quits the loop, then releases everything in reverse order.
        g_main_loop_run(m_loop);
        if (bus)
            g_object_unref(bus);
        g_dbus_node_info_unref(info);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string m_address;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ready = false;
    bool m_owned = false;
    GMainLoop* m_loop = nullptr;
    std::vector<std::pair<std::uint64_t, int>> m_requests; // guarded by m_mutex
    // Declared last, so the address, mutex and flags are built before run() starts on this thread.
    std::thread m_thread;
};

TEST_F(ThreadPriorityTest, RealtimeKitOnTheSystemBusGetsTheThreadAndLevel)
{
    // Without a session bus address the test skips.
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session)
        GTEST_SKIP() << "needs a bus (run under dbus-run-session)";
    // The session bus stands in for the system bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
    auto broker = mz::platform::new_realtime_kit_broker();
    ASSERT_FALSE(broker->min_nice_level()) << "no broker owns the name yet";
    StandinRealtimeKit kit(session);
    ASSERT_TRUE(kit.owns_name());
    EXPECT_EQ(broker->min_nice_level(), -15);
    std::atomic<bool> logged { false };
    auto id = on_new_thread([&] { mz::join_mmcss_capture_task(*broker, logged); });
    ASSERT_EQ(kit.requests().size(), 1u);
    EXPECT_EQ(kit.requests()[0].first, id);
    // The real broker forwards the calling thread's id and kCaptureTaskNiceLevel as
    // MakeThreadHighPriority arguments.
    EXPECT_EQ(kit.requests()[0].second, mz::kCaptureTaskNiceLevel);
    EXPECT_EQ(failure_lines(), 0);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(ThreadPriorityTest, WithoutABusCaptureThreadsKeepNormalPriority)
{
    // A machine without a system bus (a container, a minimal install).
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    // The creating thread's nice level is the baseline that both new threads must still have.
    const int creator = mz::platform::current_thread_nice_level();
    int lowered = 99, joined = 99;
    on_new_thread([&] {
        mz::lower_thread_priority();
        lowered = mz::platform::current_thread_nice_level();
    });
    on_new_thread([&] {
        // The default overload reaches the system bus, which points at a path with no bus here.
        mz::join_mmcss_capture_task();
        joined = mz::platform::current_thread_nice_level();
    });
    EXPECT_EQ(lowered, creator);
    EXPECT_EQ(joined, creator);
    // One failure line in total from the two threads.
    EXPECT_EQ(failure_lines(), 1);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
