/*
 * Parses one capture-control request line into a ControlRequestWire, accepting an object form or
 * an array form chosen by the first character peeked. The object form first scans every member,
 * recording each key and the offset where its value starts; once the kind is known, it re-reads
 * the type and the values with fresh readers starting at those offsets. The array form reads the
 * type and then the values in key order. Both feed values into a Values scratch struct through
 * read_value and turn it into the typed request with build. Key tables, field enums and value
 * indices all rely on list position matching enum declaration order.
 */
#include "records/control_request.hpp"

#include "records/strict_json.hpp"

#include <array>
#include <span>
#include <vector>

namespace mz::records {

namespace {

// Position equals the ControlRequestKind value. json_name and visit_control_request_type convert
// between the two by casting the index, so this order must follow the enum.
constexpr std::array<std::string_view, 4> kTypeNames { "status", "flushRawSnapshot", "exportReplay", "releaseCaptureSession" };
// Each key list's order must follow its field enum, because visit_field returns the matching
// position cast to the enum, and the array form reads values in exactly this order.
constexpr std::array<std::string_view, 1> kStatusKeys { "secret" };
constexpr std::array<std::string_view, 2> kSessionKeys { "secret", "captureSessionId" };
constexpr std::array<std::string_view, 6> kExportKeys { "secret", "requestId", "runId", "captureSessionId", "startEpochMs",
    "endEpochMs" };
// Indexed by kind and used only in the array form's length error.
constexpr std::array<std::string_view, 4> kVariantNames { "Status", "FlushRawSnapshot", "ExportReplay", "ReleaseCaptureSession" };

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names)
{
    auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    if (names.size() == 1)
        return quoted(names[0]);
    if (names.size() == 2)
        return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i ? ", " : "") + quoted(names[i]);
    return out;
}

// A linear search where the position of the match becomes the field. An unknown key lists the
// allowed ones, e.g. "foo" for a status request gives "unknown field `foo`, expected `secret`".
template <class Field, std::size_t N>
std::expected<Field, std::string> visit_field(std::string_view key, const std::array<std::string_view, N>& keys)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == key)
            return static_cast<Field>(i);
    }
    return std::unexpected("unknown field `" + std::string(key) + "`, expected " + expected_list(keys));
}

// FlushRawSnapshot and ReleaseCaptureSession fall to the default and share the two session keys.
std::span<const std::string_view> keys_of(ControlRequestKind kind)
{
    switch (kind) {
    case ControlRequestKind::Status: return kStatusKeys;
    case ControlRequestKind::ExportReplay: return kExportKeys;
    default: return kSessionKeys;
    }
}

// Turns a typed field result into its position, passing the error text through unchanged.
template <class Field> std::expected<std::size_t, std::string> as_index(std::expected<Field, std::string> field)
{
    if (!field)
        return std::unexpected(std::move(field.error()));
    return std::size_t(*field);
}

// The kind chooses which key table the key is checked against. The returned index is then valid
// for the seen flags and for read_value.
std::expected<std::size_t, std::string> field_index(ControlRequestKind kind, std::string_view key)
{
    switch (kind) {
    case ControlRequestKind::Status: return as_index(visit_status_request_field(key));
    case ControlRequestKind::ExportReplay: return as_index(visit_export_request_field(key));
    default: return as_index(visit_session_request_field(key));
    }
}

// The values of one request, gathered in key order before the typed request is built.
struct Values {
    std::string secret;
    std::string request_id;
    // Members the kind does not have keep these defaults, and build only takes the ones its kind
    // uses.
    std::uint64_t run_id = 0;
    std::string capture_session_id;
    std::int64_t start_epoch_ms = 0;
    std::int64_t end_epoch_ms = 0;
};

// Reads the value of the kind's key number `index` at the reader's position.
ReadResult<void> read_value(StrictJsonReader& r, ControlRequestKind kind, std::size_t index, Values& values)
{
    // Reads a JSON string into out and forwards the reader's error, so a non-string value fails
    // here.
    auto text = [&](std::string& out) -> ReadResult<void> {
        auto value = r.read_string();
        if (!value)
            return std::unexpected(value.error());
        out = std::move(*value);
        return {};
    };
    // Status and the session kinds both put secret at index 0, and only the session kinds have
    // index 1, captureSessionId.
    if (kind != ControlRequestKind::ExportReplay)
        return index == 0 ? text(values.secret) : text(values.capture_session_id);
    // The index is below the kind's key count, coming from field_index or the array loop, so the
    // cast lands on an enumerator.
    switch (static_cast<ExportRequestField>(index)) {
    case ExportRequestField::Secret: return text(values.secret);
    case ExportRequestField::RequestId: return text(values.request_id);
    case ExportRequestField::CaptureSessionId: return text(values.capture_session_id);
    case ExportRequestField::RunId: {
        auto v = r.read_uint64();
        if (!v)
            return std::unexpected(v.error());
        values.run_id = *v;
        return {};
    }
    case ExportRequestField::StartEpochMs:
    // Both epoch bounds are signed 64-bit reads, and the index picks which member receives the
    // value.
    case ExportRequestField::EndEpochMs: {
        auto v = r.read_int64();
        if (!v)
            return std::unexpected(v.error());
        (index == std::size_t(ExportRequestField::StartEpochMs) ? values.start_epoch_ms : values.end_epoch_ms) = *v;
        return {};
    }
    }
    return {};
}

// Strings are moved out of v, so v is spent after this call.
ControlRequestWire build(ControlRequestKind kind, Values&& v)
{
    switch (kind) {
    case ControlRequestKind::Status: return StatusRequest { std::move(v.secret) };
    case ControlRequestKind::FlushRawSnapshot:
        return FlushRawSnapshotRequest { std::move(v.secret), std::move(v.capture_session_id) };
    case ControlRequestKind::ExportReplay:
        return ExportReplayRequest { std::move(v.secret), std::move(v.request_id), v.run_id, std::move(v.capture_session_id),
            v.start_epoch_ms, v.end_epoch_ms };
    case ControlRequestKind::ReleaseCaptureSession:
        return ReleaseCaptureSessionRequest { std::move(v.secret), std::move(v.capture_session_id) };
    }
    // Reached only for a kind outside the enumerators.
    return StatusRequest {};
}

// The type must be a JSON string; any other value gives an invalid-type error naming a variant
// identifier. An unknown name is reported through error_at after the string has been read.
ReadResult<ControlRequestKind> read_type_value(StrictJsonReader& r)
{
    if (r.peek() != '"')
        return std::unexpected(r.invalid_type("variant identifier"));
    auto text = r.read_string();
    if (!text)
        return std::unexpected(text.error());
    auto kind = visit_control_request_type(*text);
    if (!kind)
        return std::unexpected(r.error_at(kind.error()));
    return kind;
}

// Object form. "type" may stand anywhere, so the members are gathered first (values as raw spans) and
// read by type once the kind is known.
ReadResult<ControlRequestWire> read_object_form(StrictJsonReader& r)
{
    // A member's value is not decoded in the first pass. value_start is its offset into the
    // reader's text, kept for re-reading.
    struct Member {
        std::string key;
        std::size_t value_start;
    };
    std::vector<Member> members;
    std::size_t type_start = 0;
    int type_count = 0;
    (void)r.expect('{');
    // An empty object skips the loop and ends at the missing-type error.
    if (!r.consume_if('}')) {
        do {
            auto key = r.read_string();
            if (!key)
                return std::unexpected(key.error());
            if (auto colon = r.expect(':'); !colon)
                return std::unexpected(colon.error());
            // Whitespace is skipped first so start points at the value's first character, where a
            // sub-reader can begin.
            r.skip_whitespace();
            std::size_t start = r.position();
            if (auto skipped = r.skip_value(); !skipped)
                return std::unexpected(skipped.error());
            // The type is kept apart from the other members, and a second type fails at once.
            // Other duplicate keys are only found in the second pass, once the kind's key table is
            // known.
            if (*key == "type") {
                if (++type_count > 1)
                    return std::unexpected(r.error_at("duplicate field `type`"));
                type_start = start;
            } else {
                members.push_back({ std::move(*key), start });
            }
        } while (r.consume_if(','));
        if (auto close = r.expect('}'); !close)
            return std::unexpected(close.error());
    }
    if (type_count == 0)
        return std::unexpected(r.error_at("missing field `type`"));

    // Every value was checked to be well-formed JSON; re-read each one from its start by its type.
    auto reader_at = [&](std::size_t start) {
        // Each sub-reader sees the line from start to its end but reads only one value; the first
        // pass already checked everything after it.
        StrictJsonReader sub(r.text().substr(start));
        return sub;
    };
    // The type is read before any member because the kind decides which key table the members are
    // checked against and how their values are typed.
    auto type_reader = reader_at(type_start);
    auto kind = read_type_value(type_reader);
    if (!kind)
        return std::unexpected(kind.error());
    auto keys = keys_of(*kind);
    // One flag per key position: a second hit is a duplicate, and a flag still unset after the
    // loop is a missing field. Member errors come in member order, before any missing-field error.
    std::vector<bool> seen(keys.size(), false);
    Values values;
    for (auto& member : members) {
        auto index = field_index(*kind, member.key);
        if (!index)
            return std::unexpected(index.error());
        if (seen[*index])
            return std::unexpected("duplicate field `" + member.key + "`");
        seen[*index] = true;
        auto value_reader = reader_at(member.value_start);
        if (auto value = read_value(value_reader, *kind, *index, values); !value)
            return std::unexpected(value.error());
    }
    // The first missing key in table order is reported, e.g. an exportReplay object with only
    // secret and requestId gives "missing field `runId`".
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!seen[i])
            return std::unexpected("missing field `" + std::string(keys[i]) + "`");
    }
    return build(*kind, std::move(values));
}

// The array form holds the type, then exactly the kind's values in key order. An empty array
// counts as a missing type.
ReadResult<ControlRequestWire> read_array_form(StrictJsonReader& r)
{
    (void)r.expect('[');
    if (r.consume_if(']'))
        return std::unexpected(r.error_at("missing field `type`"));
    auto kind = read_type_value(r);
    if (!kind)
        return std::unexpected(kind.error());
    auto keys = keys_of(*kind);
    Values values;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Closing early reports how many values were read. For example, ["exportReplay","s","r"]
        // closes at i = 2 and gives "invalid length 2, expected struct variant
        // ControlRequestWire::ExportReplay with 6 elements", while ["status"] gives "invalid
        // length 0, ... Status with 1 element".
        if (r.consume_if(']')) {
            std::size_t n = keys.size();
            return std::unexpected(r.error_at("invalid length " + std::to_string(i)
                + ", expected struct variant ControlRequestWire::" + std::string(kVariantNames[std::size_t(*kind)]) + " with "
                + std::to_string(n) + (n == 1 ? " element" : " elements")));
        }
        if (auto comma = r.expect(','); !comma)
            return std::unexpected(comma.error());
        if (auto value = read_value(r, *kind, i, values); !value)
            return std::unexpected(value.error());
    }
    // After the last value only ']' is accepted, so extra elements fail here.
    if (auto close = r.expect(']'); !close)
        return std::unexpected(close.error());
    return build(*kind, std::move(values));
}

} // namespace

// Indexes kTypeNames by the enum value.
std::string_view json_name(ControlRequestKind kind)
{
    return kTypeNames[std::size_t(kind)];
}

// An unknown name lists all four, e.g. "foo" gives "unknown variant `foo`, expected one of
// `status`, `flushRawSnapshot`, `exportReplay`, `releaseCaptureSession`".
std::expected<ControlRequestKind, std::string> visit_control_request_type(std::string_view text)
{
    for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
        if (kTypeNames[i] == text)
            return static_cast<ControlRequestKind>(i);
    }
    return std::unexpected("unknown variant `" + std::string(text) + "`, expected " + expected_list(kTypeNames));
}

std::expected<StatusRequestField, std::string> visit_status_request_field(std::string_view key)
{
    return visit_field<StatusRequestField>(key, kStatusKeys);
}

std::expected<SessionRequestField, std::string> visit_session_request_field(std::string_view key)
{
    return visit_field<SessionRequestField>(key, kSessionKeys);
}

std::expected<ExportRequestField, std::string> visit_export_request_field(std::string_view key)
{
    return visit_field<ExportRequestField>(key, kExportKeys);
}

// A form error is returned before the end is checked, so a malformed value is reported rather than
// what follows it. expect_end then checks the rest of the line after a well-formed request.
std::expected<ControlRequestWire, std::string> parse_control_request(std::string_view line)
{
    StrictJsonReader reader(line);
    ReadResult<ControlRequestWire> request;
    switch (reader.peek()) {
    case '{': request = read_object_form(reader); break;
    case '[': request = read_array_form(reader); break;
    default: return std::unexpected(reader.invalid_type("internally tagged enum ControlRequestWire"));
    }
    if (!request)
        return request;
    if (auto end = reader.expect_end(); !end)
        return std::unexpected(end.error());
    return request;
}

} // namespace mz::records
