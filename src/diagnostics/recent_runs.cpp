// Recent runs (meta.json summaries) and export receipts.
#include "diagnostics/recent_activity.hpp"

#include "diagnostics/diag_fs.hpp"
#include "diagnostics/diag_text.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace mz::diagnostics {

using records::JsonValue;

namespace {

// The meta.json members copied into a run summary when present, in this order. Any other member is
// left out of the report.
constexpr std::array<std::string_view, 18> kRunSummaryKeys = {
    "id",
    "created_at",
    "updated_at",
    "scenario",
    "source_key",
    "alignment_state",
    "alignment_summary",
    "window_start_epoch_ms",
    "window_end_epoch_ms",
    "video_state",
    "video_error",
    "video_summary",
    "trace_state",
    "trace_error",
    "trace_receipt_echo",
    "trace_pending_echo",
    "finalization_state",
    "finalization_error",
};

// Copies each listed key whatever its JSON kind. "Game Version" and "Hash" are lifted out of
// stats_summary.summary only when both levels are objects.
JsonValue summarize_run(const JsonValue& meta)
{
    JsonValue summary = JsonValue::object();
    for (auto key : kRunSummaryKeys) {
        if (const auto* value = meta.find(key))
            summary.set(std::string(key), *value);
    }
    const auto* stats = meta.find("stats_summary");
    const auto* inner = stats && stats->is_object() ? stats->find("summary") : nullptr;
    if (inner && inner->is_object()) {
        if (const auto* version = inner->find("Game Version"))
            summary.set("stats_game_version", *version);
        if (const auto* hash = inner->find("Hash"))
            summary.set("stats_hash", *hash);
    }
    return summary;
}

struct ReceiptEntry {
    std::int64_t modified_ns;
    std::filesystem::path path;
};

// Accepts names such as "video-3.receipt.json". The entry's own modification time is kept for the
// newest-first sort.
std::optional<ReceiptEntry> receipt_file_entry(const FolderEntry& entry)
{
    const std::string_view name = entry.name;
    if (!name.starts_with("video-") || !name.ends_with(".receipt.json"))
        return std::nullopt;
    return ReceiptEntry { entry.modified_ns, entry.path };
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    // Each search resumes after the inserted text, so a replacement that contains the searched
    // text is not rescanned. Example: "video-3.receipt.json" with ".receipt.json" → ".mp4" gives
    // "video-3.mp4".
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

} // namespace

std::optional<std::uint64_t> positive_id_from_name(std::string_view name)
{
    // Whitespace is trimmed first, so " 7 " reads as 7. Zero gives nothing.
    auto id = parse_uint64_text(trim_unicode_whitespace(name));
    if (!id || *id == 0)
        return std::nullopt;
    return id;
}

std::vector<JsonValue> collect_recent_runs(const std::filesystem::path& root)
{
    auto entries = list_folder(root / "runs");
    if (!entries)
        return {};
    std::vector<std::uint64_t> ids;
    for (const auto& entry : *entries) {
        if (auto id = positive_id_from_name(entry.name))
            ids.push_back(*id);
    }
    // Ids are ordered largest first and cut to ten before any meta.json is read. Entries without a
    // readable object meta.json still used up a place, so fewer than ten runs can come back.
    std::stable_sort(ids.begin(), ids.end(), std::greater<>());
    if (ids.size() > kRecentRunsLimit)
        ids.resize(kRecentRunsLimit);
    std::vector<JsonValue> runs;
    for (auto id : ids) {
        // The path is rebuilt from the number, so a folder named "+7" or " 7 " is read as runs/7.
        auto meta = read_json_file(root / "runs" / std::to_string(id) / "meta.json");
        if (meta && meta->is_object())
            runs.push_back(summarize_run(*meta));
    }
    return runs;
}

std::optional<JsonValue> annotate_export_receipt(const std::filesystem::path& receipt)
{
    auto value = read_json_file(receipt);
    if (!value || !value->is_object())
        return std::nullopt;
    // The session id is removed before the receipt enters the report.
    value->erase("captureSessionId");
    // The clip is the receipt's sibling with ".receipt.json" swapped for ".mp4". mp4Bytes is added
    // only when file_facts finds the clip.
    const auto clip_name = replace_all(utf8_lossy(receipt.filename().native()), ".receipt.json", ".mp4");
    auto clip = file_facts(receipt.parent_path() / clip_name);
    value->set("mp4Exists", JsonValue::boolean(clip.has_value()));
    if (clip)
        value->set("mp4Bytes", JsonValue::uint64(clip->size));
    return value;
}

std::vector<JsonValue> collect_export_receipts(const std::filesystem::path& root)
{
    auto runs = list_folder(root / "runs");
    if (!runs)
        return {};
    std::vector<ReceiptEntry> found;
    for (const auto& run : *runs) {
        // Only the direct subfolders of runs/ are searched, one level deep.
        if (!is_folder(run.path))
            continue;
        auto entries = list_folder(run.path);
        if (!entries)
            continue;
        for (const auto& entry : *entries) {
            if (auto receipt = receipt_file_entry(entry))
                found.push_back(std::move(*receipt));
        }
    }
    // Receipts are ordered newest first by modification time, and ties keep listing order. The cut
    // to ten happens before reading, so an unreadable receipt among them leaves fewer than ten.
    std::stable_sort(found.begin(), found.end(),
        [](const ReceiptEntry& a, const ReceiptEntry& b) { return a.modified_ns > b.modified_ns; });
    if (found.size() > kExportReceiptsLimit)
        found.resize(kExportReceiptsLimit);
    std::vector<JsonValue> receipts;
    for (const auto& entry : found) {
        if (auto annotated = annotate_export_receipt(entry.path))
            receipts.push_back(std::move(*annotated));
    }
    return receipts;
}

} // namespace mz::diagnostics
