#pragma once
// JSON values from outside that every reader must refuse with an answer, not a crash: nesting far past
// the limit (copying or dumping such a value once recursed until the stack ran out) and ill-formed
// UTF-8. Each reader's test puts `value` where its message expects a value.
#include <cstddef>
#include <string>
#include <vector>

namespace mz::fakes {

struct HostileJson {
    const char* name;
    std::string value;
    bool too_deep; // refused for its nesting; the others for their bytes
};

inline std::vector<HostileJson> hostile_json_values(std::size_t depth = 100'000)
{
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i)
        objects += "{\"a\":";
    objects += "0" + std::string(depth, '}');
    return {
        { "arrays nested deep", std::string(depth, '[') + std::string(depth, ']'), true },
        { "objects nested deep", std::move(objects), true },
        { "arrays nested deep, never closed", std::string(depth, '['), true },
        { "a byte that is never UTF-8", "\"x\xff\"", false },
        { "a truncated UTF-8 sequence", "\"\xc3\"", false },
        { "an overlong UTF-8 encoding", "\"\xc0\xaf\"", false },
        { "a surrogate encoded in UTF-8", "\"\xed\xa0\x80\"", false },
        { "a lone surrogate escape", R"("\ud800")", false },
    };
}

} // namespace mz::fakes
