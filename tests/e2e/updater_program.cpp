// The program as the updater test builds it: its version is fixed when it is built (MZ_E2E_VERSION) and
// its updates come from the test's own feed (a local HTTPS server, the certificate it trusts and the
// signing key made for the run), read from the environment the test starts it in.
#include "shell/shell.hpp"

#include <cstdlib>

namespace {

std::string setting(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

int main(int argc, char** argv)
{
    mz::shell::RunSettings settings;
    settings.version = MZ_E2E_VERSION;
    settings.update_feed = mz::shell::UpdateFeed { setting("MZ_E2E_UPDATE_FEED"), setting("MZ_E2E_UPDATE_KEY"),
        setting("MZ_E2E_RELEASE_PAGE"), setting("MZ_E2E_UPDATE_CA") };
    return mz::shell::run(argc, argv, std::move(settings));
}
