/*
 * Thread bodies that turn a child's pipe into log lines or a single readiness message. Each one
 * wraps its pipe in a LineReader and forwards redacted lines through forward_line. Each sends at
 * most one value on its channel, then resets the sender, and drains the pipe on a read error
 * before returning.
 */
#include "runtime/output_readers.hpp"

#include "lib/native_log.hpp"
#include "runtime/line_reader.hpp"
#include "runtime/readiness.hpp"

namespace mz::runtime {

std::string redact_secrets(std::string_view line, const std::vector<std::string>& secrets)
{
    static constexpr std::string_view kRedacted = "[REDACTED]";
    std::string out(line);
    for (const auto& secret : secrets) {
        if (secret.empty())
            continue;
        // The search resumes after the inserted "[REDACTED]", so replacement text is never
        // searched again. Example: secret "ab" in "xabab" gives "x[REDACTED]ab", then the search
        // from index 11 finds the second "ab".
        for (auto pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + kRedacted.size()))
            out.replace(pos, secret.size(), kRedacted);
    }
    return out;
}

void forward_line(std::string_view prefix, std::string_view line, const std::vector<std::string>& secrets)
{
    std::string text(prefix);
    text += redact_secrets(line, secrets);
    log_line(text);
}

void runtime_stderr_forwarder(platform::OwnedFd stderr_fd, std::vector<std::string> secrets)
{
    LineReader reader(std::move(stderr_fd));
    for (;;) {
        auto result = reader.read_trimmed_line();
        if (auto* line = std::get_if<std::string>(&result)) {
            forward_line(kRuntimePrefix, *line, secrets);
            continue;
        }
        if (std::holds_alternative<ReadError>(result))
            reader.drain();
        return;
    }
}

void sidecar_stderr_reader(platform::OwnedFd stderr_fd, std::string token, Sender<SidecarReadiness> ready)
{
    const std::vector<std::string> secrets { std::move(token) };
    LineReader reader(std::move(stderr_fd));
    bool ready_sent = false;
    for (;;) {
        auto result = reader.read_trimmed_line();
        auto* line = std::get_if<std::string>(&result);
        if (!line) {
            // Reached only when the stream ends or fails before any readiness line; after
            // readiness the sender is already reset and nothing more is sent.
            if (!ready_sent)
                (void)ready.try_send(std::unexpected(std::string("Coach sidecar exited before readiness")));
            ready.reset();
            if (std::holds_alternative<ReadError>(result))
                reader.drain();
            return;
        }
        if (!ready_sent) {
            // Lines are tested for readiness only until one parses. A line that fails to parse is
            // logged like any other, and so is every line after readiness.
            if (auto url = parse_sidecar_readiness(*line)) {
                (void)ready.try_send(std::move(*url));
                ready.reset();
                ready_sent = true;
                continue;
            }
        }
        forward_line(kSidecarPrefix, *line, secrets);
    }
}

void runtime_readiness_reader(platform::OwnedFd stdout_fd, Sender<RuntimeReadiness> ready)
{
    LineReader reader(std::move(stdout_fd));
    auto result = reader.read_raw_line();
    RuntimeReadiness message = std::unexpected(std::string("local runtime exited before readiness"));
    if (auto* line = std::get_if<std::string>(&result))
        message = parse_runtime_readiness(*line);
    else if (auto* error = std::get_if<ReadError>(&result))
        message = std::unexpected("failed to read runtime readiness: " + error->text);
    (void)ready.try_send(std::move(message));
    ready.reset();
    // Nothing more is read from standard output, but it is drained so later writes never fail.
    reader.drain();
}

} // namespace mz::runtime
