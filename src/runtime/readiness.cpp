/*
 * Parses the two companion programs' readiness lines into a URL or a port, refusing anything that
 * strays from the fixed shapes.
 */
#include "runtime/readiness.hpp"

#include "lib/json_input.hpp"

namespace mz::runtime {

std::expected<std::string, std::string> parse_sidecar_readiness(std::string_view line)
{
    static constexpr std::string_view kPrefix = "coach sidecar listening on http://127.0.0.1:";
    const std::unexpected<std::string> malformed("Coach sidecar emitted malformed readiness message");
    if (!line.starts_with(kPrefix))
        return malformed;
    auto digits = line.substr(kPrefix.size());
    if (digits.empty())
        return malformed;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return malformed;
        port = port * 10 + std::uint32_t(c - '0');
        if (port > 65535)
            return malformed;
    }
    if (port == 0)
        return malformed;
    return "http://127.0.0.1:" + std::to_string(port);
}

std::expected<std::uint16_t, std::string> parse_runtime_readiness(std::string_view line)
{
    // A line nested too deep is as unusable as an ill-formed one.
    auto parsed = parse_outside_json(line);
    if (!parsed)
        return std::unexpected("local runtime emitted malformed readiness JSON");
    const auto& value = *parsed;
    const std::unexpected<std::string> malformed("local runtime emitted malformed readiness message");
    // Exactly two members are allowed, so any extra key is refused even when type and port are
    // right.
    if (!value.is_object() || value.size() != 2 || !value.contains("type") || !value.contains("port"))
        return malformed;
    const auto& type = value["type"];
    const auto& port = value["port"];
    if (!type.is_string() || type.get<std::string>() != "ready")
        return malformed;
    // Integers only: 9000.0, 9e3, -1 and "9000" are all refused.
    if (!port.is_number_unsigned())
        return malformed;
    auto number = port.get<std::uint64_t>();
    // Zero, and values above 65535 such as 70000, are refused before the narrowing cast to 16
    // bits.
    if (number == 0 || number > 65535)
        return malformed;
    return std::uint16_t(number);
}

} // namespace mz::runtime
