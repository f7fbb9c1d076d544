// RealtimeKit1 over the system bus through GDBus. The broker checks the thread belongs to the caller
// (the bus tells it our pid) and enforces its own floor and rate limits.
#include "platform/thread/thread.hpp"

#include <gio/gio.h>

#include <mutex>

namespace mz::platform {

namespace {

constexpr const char* kName = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
// A broker that is started on demand answers within this; a hung bus must not hold a capture start.
constexpr int kCallTimeoutMs = 2000;

std::string take_error(GError* error)
{
    std::string text = error ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

class RealtimeKitBroker final : public RealtimeBroker {
public:
    std::expected<int, std::string> min_nice_level() override
    {
        auto bus = connection();
        if (!bus)
            return std::unexpected(bus.error());
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(*bus, kName, kPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kName, "MinNiceLevel"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            &error);
        if (!reply)
            return std::unexpected(take_error(error));
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        std::expected<int, std::string> level = std::unexpected(std::string("MinNiceLevel is not an int32"));
        if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_INT32))
            level = g_variant_get_int32(boxed);
        g_variant_unref(boxed);
        g_variant_unref(reply);
        return level;
    }

    std::expected<void, std::string> make_thread_high_priority(std::uint64_t thread_id, int nice) override
    {
        auto bus = connection();
        if (!bus)
            return std::unexpected(bus.error());
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(*bus, kName, kPath, kName, "MakeThreadHighPriority",
            g_variant_new("(ti)", static_cast<guint64>(thread_id), static_cast<gint32>(nice)), nullptr, G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr, &error);
        if (!reply)
            return std::unexpected(take_error(error));
        g_variant_unref(reply);
        return {};
    }

private:
    // Our own connection, not GDBus's shared one: the shared one ends the process when the bus goes away.
    std::expected<GDBusConnection*, std::string> connection()
    {
        std::lock_guard lock(m_mutex);
        if (m_bus && !g_dbus_connection_is_closed(m_bus))
            return m_bus;
        if (m_bus)
            g_object_unref(m_bus);
        m_bus = nullptr;
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!address)
            return std::unexpected("system bus: " + take_error(error));
        m_bus = g_dbus_connection_new_for_address_sync(address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!m_bus)
            return std::unexpected("system bus: " + take_error(error));
        return m_bus;
    }

public:
    ~RealtimeKitBroker() override
    {
        if (m_bus)
            g_object_unref(m_bus);
    }

private:
    std::mutex m_mutex;
    GDBusConnection* m_bus = nullptr; // guarded by m_mutex; kept for the process's life
};

} // namespace

RealtimeBroker& system_realtime_broker()
{
    static RealtimeKitBroker broker;
    return broker;
}

std::unique_ptr<RealtimeBroker> new_realtime_kit_broker()
{
    return std::make_unique<RealtimeKitBroker>();
}

} // namespace mz::platform
