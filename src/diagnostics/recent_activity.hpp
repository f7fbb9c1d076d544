#pragma once
// Summaries of the companion programs' recent work under the data root: runs and export receipts,
// analyses and coach turns, the diagnostics snapshot files and the rounds index. Read-only; a missing,
// unreadable or malformed file leaves its item out (or null) and never fails the collection.
#include "diagnostics/report.hpp"
#include "records/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace mz::diagnostics {

inline constexpr std::size_t kRecentRunsLimit = 10;
inline constexpr std::size_t kExportReceiptsLimit = 10;
inline constexpr std::size_t kRecentAnalysesLimit = 10;
inline constexpr std::size_t kRecentCoachTurnsLimit = 3;

// A folder entry's name read as a positive decimal id ("+7" and " 7 " give 7; "0" gives nothing).
std::optional<std::uint64_t> positive_id_from_name(std::string_view name);

// meta.json of the ten largest numbered folders in runs/, largest first, reduced to the known keys.
std::vector<records::JsonValue> collect_recent_runs(const std::filesystem::path& root);

// The ten newest runs/*/video-*.receipt.json without "captureSessionId", with "mp4Exists" (and
// "mp4Bytes" when the clip is there), newest first.
std::vector<records::JsonValue> collect_export_receipts(const std::filesystem::path& root);

// One receipt made fit for the report; nothing when it is not a readable JSON object.
std::optional<records::JsonValue> annotate_export_receipt(const std::filesystem::path& receipt);

// The ten largest ids in analyses/ and sessions/, largest first.
std::vector<RecentAnalysisDiagnostics> collect_recent_analyses(const std::filesystem::path& root, std::int64_t now_ms);

// The three conversations with the largest ids (conversations/N.meta.json), largest first.
std::vector<RecentCoachTurnDiagnostics> collect_recent_coach_turns(const std::filesystem::path& root);

// The text of message.<key> in the newest line of a JSONL text that has one.
std::optional<std::string> last_jsonl_message(std::string_view text, std::string_view key);

// diagnostics/<name> parsed as JSON of any kind; null when it cannot be read or parsed.
records::JsonValue read_diagnostics_snapshot_file(const std::filesystem::path& root, std::string_view name);

// {"sources": [...]} made from external-capture/cleaned/rounds_index.json; null when nothing usable.
records::JsonValue summarize_rounds_index(const std::filesystem::path& root);
// One element of "sources" reduced to its known keys; nothing for a non-object.
std::optional<records::JsonValue> summarize_rounds_source(const records::JsonValue& element);

} // namespace mz::diagnostics
