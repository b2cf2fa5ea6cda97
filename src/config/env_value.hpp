#pragma once
// The kinds a setting's text can have, as pure parsers: each answers the value, or nothing
// when the text is not of its kind (the caller names the setting in its message). Surrounding
// blanks are never trimmed: " 30" is not a number, as a shell would not make it one either.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvan::config {

// 1/0, t/f, true/false, yes/no, on/off, in any letter case.
std::optional<bool> ParseBoolValue(std::string_view text);

// An optional sign and decimal digits within the signed 64-bit range ("1_000", "0x10", "30d"
// are not numbers).
std::optional<std::int64_t> ParseIntValue(std::string_view text);

// A duration in whole seconds: a bare number of seconds ("60"), or numbers with the units h, m
// and s ("90s", "5m", "1h30m"). Negative durations are not durations.
std::optional<std::int64_t> ParseSecondsValue(std::string_view text);

// A listening address the server can bind: ":port", "host:port" or "[IPv6]:port", where the
// host is an IP address or "localhost" and the port a decimal number from 0 to 65535 (0: any
// free port).
bool IsListenAddress(std::string_view text);

// debug, info, warn or error, in any letter case.
bool IsLogLevel(std::string_view text);

}  // namespace quorvan::config
