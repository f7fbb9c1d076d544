#pragma once
// Reads one record strictly with a StrictJsonReader, from a table of its fields in key order:
//  - object form: keys in any order, each known key at most once, unknown keys skipped (may repeat),
//    every field required unless marked may_be_absent;
//  - array form: the values in key order; a short array is complete only when every missing field may be
//    absent; a longer one fails.
// Failures name the key, or "struct <Name>" / "struct <Name> with N elements".
// Other strict readers of our own files (e.g. capture-enabled.json) build on these helpers.
#include "records/strict_json.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace mz::records {

template <class T> struct StrictField {
    std::string_view key;
    ReadResult<void> (*read)(StrictJsonReader&, T&);
    bool may_be_absent = false;
};

template <class T, std::size_t N>
ReadResult<T> read_strict_record(StrictJsonReader& reader, std::string_view struct_name, const std::array<StrictField<T>, N>& fields)
{
    T record {};
    auto fail = [&](const std::string& message) { return std::unexpected(reader.error_at(message)); };
    char open = reader.peek();
    if (open == '[') {
        (void)reader.expect('[');
        std::size_t count = 0;
        bool closed = reader.consume_if(']');
        while (!closed && count < N) {
            if (count > 0) {
                if (reader.consume_if(']')) {
                    closed = true;
                    break;
                }
                if (auto comma = reader.expect(','); !comma)
                    return std::unexpected(comma.error());
            }
            if (auto value = fields[count].read(reader, record); !value)
                return std::unexpected(value.error());
            ++count;
        }
        if (!closed) {
            if (!reader.consume_if(']'))
                return fail("trailing characters: expected `]` after " + std::to_string(N) + " elements of struct "
                    + std::string(struct_name));
        }
        for (std::size_t i = count; i < N; ++i) {
            if (!fields[i].may_be_absent)
                return fail("invalid length " + std::to_string(count) + ", expected struct " + std::string(struct_name) + " with "
                    + std::to_string(N) + (N == 1 ? " element" : " elements"));
        }
        return record;
    }
    if (open != '{')
        return std::unexpected(reader.invalid_type("struct " + std::string(struct_name)));
    (void)reader.expect('{');
    std::array<bool, N> seen {};
    if (!reader.consume_if('}')) {
        do {
            auto key = reader.read_string();
            if (!key)
                return std::unexpected(key.error());
            if (auto colon = reader.expect(':'); !colon)
                return std::unexpected(colon.error());
            std::size_t index = N;
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key == *key) {
                    index = i;
                    break;
                }
            }
            if (index == N) {
                if (auto skipped = reader.skip_value(); !skipped)
                    return std::unexpected(skipped.error());
                continue;
            }
            if (seen[index])
                return fail("duplicate field `" + *key + "`");
            seen[index] = true;
            if (auto value = fields[index].read(reader, record); !value)
                return std::unexpected(value.error());
        } while (reader.consume_if(','));
        if (auto close = reader.expect('}'); !close)
            return std::unexpected(close.error());
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i] && !fields[i].may_be_absent)
            return fail("missing field `" + std::string(fields[i].key) + "`");
    }
    return record;
}

// Reads a JSON array (any length; null and other types refused), appending each element read by
// read_item(reader) -> ReadResult<Item>.
template <class Item, class ReadItem>
ReadResult<void> read_strict_array(StrictJsonReader& reader, std::vector<Item>& items, ReadItem read_item)
{
    if (reader.peek() != '[')
        return std::unexpected(reader.invalid_type("a sequence"));
    (void)reader.expect('[');
    if (reader.consume_if(']'))
        return {};
    do {
        auto item = read_item(reader);
        if (!item)
            return std::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
    } while (reader.consume_if(','));
    return reader.expect(']');
}

// Reads a whole text as one record: the record, then nothing but whitespace.
template <class T, std::size_t N>
ReadResult<T> read_strict_document(std::string_view text, std::string_view struct_name, const std::array<StrictField<T>, N>& fields)
{
    StrictJsonReader reader(text);
    auto record = read_strict_record(reader, struct_name, fields);
    if (!record)
        return record;
    if (auto end = reader.expect_end(); !end)
        return std::unexpected(end.error());
    return record;
}

// Stores a ReadResult's value into a field, or passes its error on.
template <class V, class F> ReadResult<void> store(ReadResult<V>&& result, F& field)
{
    if (!result)
        return std::unexpected(std::move(result.error()));
    field = std::move(*result);
    return {};
}

} // namespace mz::records
