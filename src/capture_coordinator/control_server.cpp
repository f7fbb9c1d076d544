#include "capture_coordinator/coordinator_internal.hpp"

#include "lib/native_log.hpp"
#include "lib/text.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mz::capture_coordinator {

namespace {
// More simultaneous clients than the local runtime ever opens. When all are taken, a newcomer takes the
// place of the least recently active connection waiting for a line, whether it has shown the secret or
// not (an idle client that did must not lock the runtime out); with none such it is closed at once.
constexpr std::size_t kMaxConnections = 32;

std::string errno_text(int error)
{
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::string peer_text(const sockaddr_in& peer)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text))
        return "?";
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

bool transient_accept_error(int error)
{
    return error == ECONNABORTED || error == EINTR || error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM
        || error == EPROTO || error == EPERM;
}

// At most this many connections told to make room may still be ending when the next one is told.
constexpr std::size_t kMaxEnding = 6;

struct Room {
    bool granted = true;
    // A connection still ending that the accept loop waits for before starting another thread.
    std::shared_ptr<ConnectionSlot> wait_for;
};

// Makes room for one more connection, telling the least recently active connection that waits for a
// line to end when every place is taken; refused when every one is at work.
Room make_room(std::list<ControlConnection>& list)
{
    list.remove_if([](ControlConnection& c) {
        if (!c.thread.is_finished())
            return false;
        c.thread.join();
        return true;
    });
    std::size_t open = 0;
    std::vector<std::shared_ptr<ConnectionSlot>> ending;
    for (auto& c : list) {
        if (!c.slot->evicted.load())
            ++open;
        else if (!c.slot->closed())
            ending.push_back(c.slot);
    }
    Room room;
    if (ending.size() >= kMaxEnding)
        room.wait_for = ending.front();
    if (open < kMaxConnections)
        return room;
    ConnectionSlot* quietest = nullptr;
    for (auto& c : list) {
        if (c.slot->evicted.load() || !c.slot->waiting.load())
            continue;
        if (!quietest || c.slot->last_active.load() < quietest->last_active.load())
            quietest = c.slot.get();
    }
    if (!quietest) {
        room.granted = false;
        return room;
    }
    quietest->evicted.store(true);
    quietest->shut_down();
    return room;
}

void accept_loop(int listener, ConnectionContext context, std::shared_ptr<Guarded<std::list<ControlConnection>>> registry)
{
    auto last_error_log = std::chrono::steady_clock::time_point {};
    while (!context.stop->load()) {
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Waits up to 20 ms for the next client (the stop flag is read at least that often),
                // waking at once when one connects.
                pollfd ready { listener, POLLIN, 0 };
                (void)::poll(&ready, 1, 20);
                continue;
            }
            if (transient_accept_error(error)) {
                // Out of descriptors or an aborted handshake passes; keep accepting.
                auto now = std::chrono::steady_clock::now();
                if (now - last_error_log > std::chrono::seconds(10)) {
                    log_line("[capture-control] accept failed, retrying: " + errno_text(error));
                    last_error_log = now;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            break;
        }
        log_line("[capture-export] accept: " + (length >= sizeof peer ? peer_text(peer) : std::string("?")));
        auto slot = std::make_shared<ConnectionSlot>(fd);
        // A broken registry lock lets the connection run untracked.
        auto room = registry->with_locked([&](std::list<ControlConnection>& list) { return make_room(list); }).value_or(Room {});
        if (!room.granted) {
            context.close_log->closed("connection limit reached; no open connection could make room");
            slot->close();
            continue;
        }
        // Those told to make room end at once; waiting when several are still ending keeps the thread
        // count near the cap even when connections pour in.
        for (int i = 0; room.wait_for && !room.wait_for->closed() && i < 50; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto connection = spawn_named_thread("mirelo-zandit-capture-connection", [slot, context] {
            try {
                handle_control_connection(*slot, context);
            } catch (const std::exception& e) {
                log_line(std::string("[capture-export] connection thread panicked: ") + e.what());
            } catch (...) {
                log_line("[capture-export] connection thread panicked: unknown panic payload");
            }
            slot->close();
        });
        if (!connection) {
            log_line("[capture-export] connection spawn failed: " + connection.error());
            slot->close();
            continue;
        }
        auto kept = registry->with_locked([&](std::list<ControlConnection>& list) {
            list.push_back({ std::move(*connection), slot });
        });
        if (!kept)
            connection->detach();
    }
    ::close(listener);
}

} // namespace

std::expected<std::unique_ptr<ControlServer>, std::string> start_capture_control(std::weak_ptr<CaptureCoordinatorState> coordinator,
    const CoordinatorEnvironment& environment)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return std::unexpected("capture control loopback bind failed: " + errno_text(errno));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    if (::inet_pton(AF_INET, environment.bind_host.c_str(), &address.sin_addr) != 1
        || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 256) != 0) {
        int error = errno;
        ::close(listener);
        return std::unexpected("capture control loopback bind failed: " + errno_text(error == 0 ? EADDRNOTAVAIL : error));
    }
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        int error = errno;
        ::close(listener);
        return std::unexpected("capture control local address failed: " + errno_text(error));
    }
    if ((ntohl(bound.sin_addr.s_addr) >> 24) != 127) {
        ::close(listener);
        return std::unexpected(std::string("capture control must bind loopback"));
    }
    auto secret = random_hex_token();
    if (!secret) {
        ::close(listener);
        return std::unexpected("capture control startup failed: " + secret.error());
    }
    auto server = std::make_unique<ControlServer>();
    server->secret = *secret;
    server->address = peer_text(bound);
    server->connection_deadline = environment.connection_deadline;
    register_log_secret(server->secret);
    ConnectionContext context { server->secret, std::move(coordinator), server->stop, environment.read_timeout,
        environment.first_line_budget, environment.line_deadline, environment.idle_limit };
    auto thread = spawn_named_thread("mirelo-zandit-capture-control",
        [listener, context, registry = server->connections] { accept_loop(listener, context, registry); });
    if (!thread) {
        ::close(listener);
        return std::unexpected("capture control startup failed: " + thread.error());
    }
    server->accept_thread = std::move(*thread);
    return server;
}

void stop_capture_control(ControlServer& server)
{
    server.stop->store(true);
    if (server.accept_thread) {
        auto thread = std::move(*server.accept_thread);
        server.accept_thread.reset();
        if (!join_with_deadline(std::move(thread), std::chrono::seconds(5)))
            log_line("[capture-control] accept thread did not exit within 5s; detached");
    }
    auto deadline = std::chrono::steady_clock::now() + server.connection_deadline;
    (void)server.connections->with_locked([&](std::list<ControlConnection>& list) {
        for (auto& [thread, slot] : list) {
            while (!thread.is_finished() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (thread.is_finished()) {
                thread.join();
            } else {
                log_line("[capture-coordinator] control connection did not exit by shutdown deadline; detached (in-flight export suspected)");
                thread.detach();
            }
        }
        list.clear();
    });
}

CaptureControlEndpoint control_server_endpoint(const ControlServer& server)
{
    return { server.address, server.secret };
}

} // namespace mz::capture_coordinator
