// A command-line harness over the asset server and the command table (fake bodies), for checking them
// from a shell:
//   mz_shell_harness serve <path>             prints status, key, type, policy presence and size
//   mz_shell_harness invoke <command> <json>  prints ok/err and the answer's JSON
#include "app_config/asset_server.hpp"
#include "fake_command_bodies.hpp"

#include <cstdio>
#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) {
        auto r = mz::app_config::serve_asset(argv[2]);
        std::cout << r.status << " " << r.key << " " << r.content_type << " policy=" << (r.policy ? "yes" : "no")
                  << " bytes=" << r.body.size() << "\n";
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "invoke") == 0) {
        mz::fakes::FakeCommandBodies bodies;
        auto answer = mz::dispatch_command(mz::CommandCall { argv[2], std::string_view(argv[3]) }, bodies);
        if (!answer) {
            std::cout << "err " << mz::command_not_found_text(argv[2]) << "\n";
            return 1;
        }
        std::cout << (answer->ok ? "ok " : "err ") << answer->json << "\n";
        return answer->ok ? 0 : 1;
    }
    std::cerr << "usage: mz_shell_harness serve <path> | invoke <command> <json>\n";
    return 2;
}
