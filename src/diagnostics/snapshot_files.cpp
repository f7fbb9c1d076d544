// The runtime's diagnostics snapshot files, quoted whole, and the summary of the rounds index.
#include "diagnostics/recent_activity.hpp"

#include "diagnostics/diag_fs.hpp"

#include <array>
#include <string>

namespace mz::diagnostics {

using records::JsonValue;

namespace {

// Fields copied from each source object when present, in this order; any other field of a source
// is left out of the summary.
constexpr std::array<std::string_view, 11> kSourceKeys = {
    "source",
    "frames_total",
    "frames_with_targets",
    "first_frame_target_count",
    "t_min",
    "t_max",
    "t0_epoch",
    "n_rounds",
    "deaths_source",
    "flag_reflection",
    "deaths_total",
};

// Counts copied as they stand from a source's "discarded" object, when that member is itself an
// object.
constexpr std::array<std::string_view, 4> kDiscardCounts = { "malformed_records", "garbage_points", "noise_segments", "short_segments" };

} // namespace

// Reads <root>/diagnostics/<name>; a file that cannot be read or parsed gives null, which the
// report treats as an absent value.
JsonValue read_diagnostics_snapshot_file(const std::filesystem::path& root, std::string_view name)
{
    auto value = read_json_file(root / "diagnostics" / std::string(name));
    return value ? std::move(*value) : JsonValue::null();
}

// nullopt only for a non-object element, so the index summary skips it; an object holding none of
// the keys still gives an empty object.
std::optional<JsonValue> summarize_rounds_source(const JsonValue& element)
{
    if (!element.is_object())
        return std::nullopt;
    JsonValue summary = JsonValue::object();
    for (auto key : kSourceKeys) {
        if (const auto* value = element.find(key))
            summary.set(std::string(key), *value);
    }
    const auto* discarded = element.find("discarded");
    if (discarded && discarded->is_object()) {
        JsonValue d = JsonValue::object();
        for (auto key : kDiscardCounts) {
            if (const auto* value = discarded->find(key))
                d.set(std::string(key), *value);
        }
        // A group of tracks is reported by its size only.
        for (const auto& [key, value] : *discarded->as_object()) {
            if (const auto* group = value.as_object())
                d.set(key, JsonValue::object({ { "tracks", JsonValue::uint64(group->size()) } }));
        }
        summary.set("discarded", std::move(d));
    }
    return summary;
}

// Null when the index file is missing or unparsable, has no "sources" array, or holds no object in
// that array; otherwise {"sources": [...]} with one summary per object element.
JsonValue summarize_rounds_index(const std::filesystem::path& root)
{
    auto index = read_json_file(root / "external-capture" / "cleaned" / "rounds_index.json");
    if (!index)
        return JsonValue::null();
    const auto* sources = index->find("sources");
    const auto* items = sources ? sources->as_array() : nullptr;
    if (!items)
        return JsonValue::null();
    JsonValue::Array summaries;
    for (const auto& element : *items) {
        if (auto summary = summarize_rounds_source(element))
            summaries.push_back(std::move(*summary));
    }
    if (summaries.empty())
        return JsonValue::null();
    return JsonValue::object({ { "sources", JsonValue::array(std::move(summaries)) } });
}

} // namespace mz::diagnostics
