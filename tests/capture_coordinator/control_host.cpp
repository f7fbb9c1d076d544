// Hosts a capture coordinator on fakes for the protocol tests of the Python client
// (control_client_test.py), and drives its game and monitor from standard input.
//
// Usage: capture_control_host [BIND_HOST]     (default 127.0.0.1; an address not on this machine
//                                              makes the control server fail)
// First line out: "endpoint <address> <secret>", or "unavailable <error text>".
// Then one answer line per command line in:
//   status                   the coordinator status as JSON (sorted keys)
//   enable                   "ok", or "error <text>"
//   game visible|hidden|off  the fake game: running with a visible or hidden window, or not running
//   tick                     one monitor tick
// End of input shuts the coordinator down and exits.
#include "coordinator_fixture.hpp"

#include "records/coordinator_status.hpp"

#include <iostream>
#include <string>

using namespace mz::capture_coordinator;
using namespace mz::capture_coordinator::testing;

int main(int argc, char** argv)
{
    CoordinatorFixture f(argc > 1 ? argv[1] : "127.0.0.1");
    if (auto endpoint = capture_control_endpoint(*f.coordinator))
        std::cout << "endpoint " << endpoint->address << ' ' << endpoint->secret << std::endl;
    else
        std::cout << "unavailable " << endpoint.error() << std::endl;

    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "status") {
            std::cout << mz::records::to_json_value(f.status()).dump() << std::endl;
        } else if (command == "enable") {
            auto on = set_capture_enabled(*f.coordinator, true);
            std::cout << (on ? std::string("ok") : "error " + on.error()) << std::endl;
        } else if (command == "game visible" || command == "game hidden" || command == "game off") {
            f.game(command != "game off", command == "game visible");
            std::cout << "ok" << std::endl;
        } else if (command == "tick") {
            f.tick();
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
    return 0;
}
