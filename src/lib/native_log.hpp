#pragma once
// The shell's own log, `native.log` in the logs folder of the data root.
//
// Every line is "<unix ms> <message>\n". Lines appended before init_native_log are dropped. The writer
// never fails and never writes to standard error; components that also report on standard error call
// log_line(), which writes stderr first and then the native log. The log's lock is always the
// innermost: callers may hold their own locks while logging.
//
// Secrets registered with register_log_secret, and any `desktop_token=` query value, are replaced by
// "[REDACTED]" in both writers.
#include <filesystem>
#include <string>
#include <string_view>

namespace mz {

// Creates the folder (with parents) and, when no path is set yet, sets `<logs_dir>/native.log`.
// A second successful call keeps the first path. Failures leave logging off, silently.
void init_native_log(const std::filesystem::path& logs_dir);

// Appends one line; rotates to native.log.1 first when the file is larger than 0x3FFFFF bytes. A log
// (or logs folder) deleted while running is started again by the next line.
void append_native_log(std::string_view message);

// Writes the message and a line feed to standard error, then appends it to the native log.
void log_line(std::string_view message);

// The current native.log path, if logging is on.
std::filesystem::path native_log_path();

// Registers a per-launch secret (desktop token, control secret); empty texts are ignored.
void register_log_secret(std::string secret);

// `text` with every registered secret and every `desktop_token=` value replaced by "[REDACTED]".
std::string redact_secrets(std::string_view text);

// Test hooks: forget the path and the registered secrets.
void reset_native_log_for_test();

} // namespace mz
