/*
 * Parses the stored capture choice with a strict reader in one of two shapes: a one-element array
 * holding the boolean, or an object whose "enabled" member is taken while every other member is
 * skipped. Each reader failure is returned as its error text at once. After either shape the whole
 * input must be used up.
 */
#include "capture_coordinator/stored_choice.hpp"

#include "records/strict_json.hpp"

namespace mz::capture_coordinator {

std::expected<bool, std::string> read_stored_capture_enabled(std::string_view text)
{
    records::StrictJsonReader reader(text);
    std::optional<bool> enabled;
    // The array form sets the value directly, so it never reaches the missing-field check below.
    if (reader.consume_if('[')) {
        // The sequence form: one element, the boolean.
        auto value = reader.read_bool();
        if (!value)
            return std::unexpected(value.error());
        if (auto close = reader.expect(']'); !close)
            return std::unexpected(close.error());
        enabled = *value;
    } else {
        if (auto open = reader.expect('{'); !open)
            return std::unexpected(open.error());
        // An empty object "{}" skips the loop and then fails as missing the field.
        if (!reader.consume_if('}')) {
            do {
                auto key = reader.read_string();
                if (!key)
                    return std::unexpected(key.error());
                if (auto colon = reader.expect(':'); !colon)
                    return std::unexpected(colon.error());
                if (*key == "enabled") {
                    if (enabled)
                        return std::unexpected(reader.error_at("duplicate field `enabled`"));
                    auto value = reader.read_bool();
                    if (!value)
                        return std::unexpected(value.error());
                    enabled = *value;
                } else if (auto skipped = reader.skip_value(); !skipped) {
                    return std::unexpected(skipped.error());
                }
            } while (reader.consume_if(','));
            if (auto close = reader.expect('}'); !close)
                return std::unexpected(close.error());
        }
        if (!enabled)
            return std::unexpected(reader.error_at("missing field `enabled`"));
    }
    // Trailing bytes after a complete value, such as "[true]x", fail here.
    if (auto end = reader.expect_end(); !end)
        return std::unexpected(end.error());
    return *enabled;
}

} // namespace mz::capture_coordinator
