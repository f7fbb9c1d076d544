// The two desktop commands over the report, and the redaction of the finished text.
#include "diagnostics/diagnostics.hpp"

#include "diagnostics/diag_text.hpp"
#include "lib/atomic_file.hpp"
#include "lib/native_log.hpp"
#include "platform/fs/file_ops.hpp"

#include <charconv>
#include <exception>

namespace mz::diagnostics {

namespace {

// Decodes the inside of a string literal written by our JSON writer.
std::string unescape_json_literal(std::string_view inner)
{
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] != '\\' || i + 1 >= inner.size()) {
            out += inner[i];
            continue;
        }
        const char c = inner[++i];
        switch (c) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
            // The writer escapes only bytes below 0x20 this way: \u00XX.
            if (i + 4 < inner.size()) {
                unsigned value = 0;
                std::from_chars(inner.data() + i + 3, inner.data() + i + 5, value, 16);
                out += static_cast<char>(value);
                i += 4;
            }
            break;
        default: out += c; break; // \" \\ \/
        }
    }
    return out;
}

// Collects and writes the report. The collection reads whole JSON files of the companion programs; a
// failure to hold one in memory must not end the program, so it is answered like a failed writer.
std::expected<std::string, std::string> produce_report_text(const DiagnosticsEnvironment& env, const DiagnosticsSources& sources,
    records::JsonLayout layout)
{
    try {
        auto report = collect_diagnostics_snapshot(env, sources);
        if (!report)
            return std::unexpected(std::move(report.error()));
        std::string text;
        text.reserve(128);
        write_diagnostics_report(text, *report, layout);
        return redact_report_text(text);
    } catch (const std::exception&) {
        return std::unexpected(std::string("diag.serialize_failed"));
    }
}

} // namespace

std::string redact_report_text(std::string_view json)
{
    // Most reports carry no secret: one pass over the whole text tells.
    if (redact_secrets(json) == json)
        return std::string(json);
    std::string out;
    out.reserve(json.size());
    std::size_t i = 0;
    while (i < json.size()) {
        if (json[i] != '"') {
            out += json[i++];
            continue;
        }
        std::size_t end = i + 1;
        while (end < json.size() && json[end] != '"')
            end += json[end] == '\\' ? 2 : 1;
        if (end >= json.size()) { // unterminated: not our writer's output; keep it as it is
            out.append(json.substr(i));
            break;
        }
        const auto inner = json.substr(i + 1, end - i - 1);
        const auto raw = unescape_json_literal(inner);
        const auto redacted = redact_secrets(raw);
        if (redacted == raw)
            out.append(json.substr(i, end - i + 1));
        else
            records::append_json_string(out, redacted);
        i = end + 1;
    }
    return out;
}

std::expected<std::string, std::string> desktop_export_capture_diagnostics(std::string_view path,
    const DiagnosticsEnvironment& env, const DiagnosticsSources& sources)
{
    // The save dialog's path is exact: a file named with a trailing blank is another file than the one
    // without it, and trimming would overwrite the user's file of the shorter name unasked.
    const std::string target(path);
    if (!target.starts_with('/'))
        return std::unexpected(std::string("diag.path_not_absolute"));
    auto text = produce_report_text(env, sources, records::JsonLayout::Pretty);
    if (!text)
        return std::unexpected(std::move(text.error()));
    platform::FileOps& ops = env.file_ops ? *env.file_ops : platform::system_file_ops();
    if (!write_file_atomically(target, *text, ops))
        return std::unexpected(std::string("diag.write_failed"));
    return target;
}

std::expected<std::string, std::string> desktop_collect_capture_diagnostics(const DiagnosticsEnvironment& env,
    const DiagnosticsSources& sources)
{
    return produce_report_text(env, sources, records::JsonLayout::Compact);
}

} // namespace mz::diagnostics
