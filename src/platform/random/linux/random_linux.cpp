#include "platform/random/random.hpp"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace mz::platform {
namespace {

class LinuxRandom final : public RandomSource {
public:
    std::expected<void, std::string> fill(std::span<std::byte> out) override
    {
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
            }
            done += std::size_t(got);
        }
        return {};
    }
};

} // namespace

RandomSource& system_random()
{
    static LinuxRandom random;
    return random;
}

} // namespace mz::platform
