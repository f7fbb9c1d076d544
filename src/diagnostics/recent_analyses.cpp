// Recent analyses (analyses/N and sessions/N) and recent coach turns (conversations/).
#include "diagnostics/recent_activity.hpp"

#include "diagnostics/diag_fs.hpp"
#include "diagnostics/diag_text.hpp"
#include "diagnostics/log_tails.hpp"
#include "records/strict_json.hpp"

#include <algorithm>
#include <string>

namespace mz::diagnostics {

using records::JsonValue;

namespace {

// Returns a copy of the member's text only when the member exists and is a JSON string; a number
// or a missing key both give nothing.
std::optional<std::string> text_member(const JsonValue& object, std::string_view key)
{
    const auto* value = object.find(key);
    const auto* text = value ? value->as_string() : nullptr;
    return text ? std::optional(*text) : std::nullopt;
}

// Appends every entry whose name reads as a positive id, without checking that the entry is a
// folder. An unreadable folder adds nothing.
void append_ids(const std::filesystem::path& folder, std::vector<std::uint64_t>& ids)
{
    auto entries = list_folder(folder);
    if (!entries)
        return;
    for (const auto& entry : *entries) {
        if (auto id = positive_id_from_name(entry.name))
            ids.push_back(*id);
    }
}

RecentAnalysisDiagnostics summarize_analysis(std::uint64_t id, const std::filesystem::path& analysis,
    const std::filesystem::path& session, std::int64_t now_ms)
{
    RecentAnalysisDiagnostics record;
    record.id = id;
    // Copies every top-level string member whose key contains "error" anywhere, such as "error" or
    // "last_error". Error members that are not strings are dropped.
    if (auto overview = read_json_file(analysis / "overview.json"); overview && overview->is_object()) {
        for (const auto& [key, value] : *overview->as_object()) {
            if (key.find("error") != std::string::npos && value.as_string())
                record.error_fields.emplace(key, *value.as_string());
        }
        record.overview_status = text_member(*overview, "status");
        record.completed_at = text_member(*overview, "completed_at");
    }
    std::optional<std::int64_t> newest_ms;
    // Adds each entry's name to the record and tracks the newest modification time across both
    // folders. Negative times count as 0, and nanoseconds become milliseconds by dividing by 10^6.
    // The first entry seeds the maximum through value_or(ms).
    auto add_entries = [&](const std::filesystem::path& folder, std::string_view prefix) {
        auto entries = list_folder(folder);
        if (!entries)
            return;
        for (const auto& entry : *entries) {
            record.files.push_back(std::string(prefix) + entry.name);
            const std::int64_t ms = entry.modified_ns < 0 ? 0 : entry.modified_ns / 1'000'000;
            newest_ms = std::max(newest_ms.value_or(ms), ms);
        }
    };
    add_entries(session, "");
    add_entries(analysis, "analyses/");
    // Session files carry no prefix and analysis files carry "analyses/". Sorting them together
    // makes the list independent of listing order.
    std::sort(record.files.begin(), record.files.end());
    if (newest_ms)
        record.newest_file_age_seconds = (now_ms - *newest_ms) / 1000;
    record.events_tail = read_file_tail(analysis / "events.json", kEventsTailBytes);
    return record;
}

struct ConversationMeta {
    std::uint64_t id;
    JsonValue meta;
};

std::optional<ConversationMeta> conversation_meta_entry(const FolderEntry& entry)
{
    std::string_view name = entry.name;
    if (!name.ends_with(".meta.json"))
        return std::nullopt;
    // The id is the file name without ".meta.json", so "42.meta.json" gives 42. A name whose stem
    // does not parse drops out.
    auto id = parse_uint64_text(name.substr(0, name.size() - std::string_view(".meta.json").size()));
    if (!id)
        return std::nullopt;
    // A file that cannot be read or parsed is skipped. Any JSON kind is kept here.
    auto meta = read_json_file(entry.path);
    if (!meta)
        return std::nullopt;
    return ConversationMeta { *id, std::move(*meta) };
}

std::optional<std::filesystem::path> find_turn_log(const std::filesystem::path& coach_folder, std::uint64_t id)
{
    auto entries = list_folder(coach_folder);
    if (!entries)
        return std::nullopt;
    // The leading underscore keeps id 2 from matching a name ending in "_12.jsonl". The first
    // listed match wins.
    const std::string suffix = "_" + std::to_string(id) + ".jsonl";
    for (const auto& entry : *entries) {
        if (std::string_view(entry.name).ends_with(suffix))
            return entry.path;
    }
    return std::nullopt;
}

} // namespace

std::vector<RecentAnalysisDiagnostics> collect_recent_analyses(const std::filesystem::path& root, std::int64_t now_ms)
{
    std::vector<std::uint64_t> ids;
    append_ids(root / "analyses", ids);
    append_ids(root / "sessions", ids);
    // Ids from both folders are merged, sorted largest first and deduplicated, so an id present in
    // both analyses/ and sessions/ yields one record. unique works because equal ids are adjacent
    // after the sort.
    std::sort(ids.begin(), ids.end(), std::greater<>());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() > kRecentAnalysesLimit)
        ids.resize(kRecentAnalysesLimit);
    std::vector<RecentAnalysisDiagnostics> records;
    for (auto id : ids) {
        const auto analysis = root / "analyses" / std::to_string(id);
        const auto session = root / "sessions" / std::to_string(id);
        // An id that is a plain file in both places gives no record. It was counted before the cut
        // to ten, so fewer than ten records can come back.
        if (!is_folder(analysis) && !is_folder(session))
            continue;
        records.push_back(summarize_analysis(id, analysis, session, now_ms));
    }
    return records;
}

std::vector<RecentCoachTurnDiagnostics> collect_recent_coach_turns(const std::filesystem::path& root)
{
    const auto folder = root / "conversations";
    auto entries = list_folder(folder);
    if (!entries)
        return {};
    std::vector<ConversationMeta> metas;
    for (const auto& entry : *entries) {
        if (auto meta = conversation_meta_entry(entry))
            metas.push_back(std::move(*meta));
    }
    // The stable sort keeps listing order between metas with equal ids.
    std::stable_sort(metas.begin(), metas.end(), [](const ConversationMeta& a, const ConversationMeta& b) { return a.id > b.id; });
    if (metas.size() > kRecentCoachTurnsLimit)
        metas.resize(kRecentCoachTurnsLimit);
    std::vector<RecentCoachTurnDiagnostics> turns;
    for (const auto& [id, meta] : metas) {
        RecentCoachTurnDiagnostics turn;
        turn.conversation_id = id;
        // The turn log is sought in conversations/--coach--. Without one, the tail, stop reason
        // and error message all stay absent.
        if (auto log = find_turn_log(folder / "--coach--", id))
            turn.jsonl_tail = read_file_tail(*log, kJsonlTailBytes);
        turn.title = text_member(meta, "title");
        turn.updated_at = text_member(meta, "updated_at");
        if (turn.jsonl_tail) {
            turn.last_stop_reason = last_jsonl_message(*turn.jsonl_tail, "stopReason");
            turn.last_error_message = last_jsonl_message(*turn.jsonl_tail, "errorMessage");
        }
        turns.push_back(std::move(turn));
    }
    return turns;
}

std::optional<std::string> last_jsonl_message(std::string_view text, std::string_view key)
{
    // Lines are tried newest first. A line that is not JSON, lacks an object "message", or whose
    // message lacks the key as a string is passed over, so the answer comes from the newest line
    // that has it.
    for (auto line : lines_newest_first(text)) {
        auto value = records::parse_json_value(line);
        if (!value)
            continue;
        const auto* message = value->find("message");
        if (!message || !message->is_object())
            continue;
        if (auto found = text_member(*message, key))
            return found;
    }
    return std::nullopt;
}

} // namespace mz::diagnostics
