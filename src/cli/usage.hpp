#pragma once
// The program's usage text (printed by "help", with no arguments and after an unknown command)
// and its version line.

#include <string_view>

namespace quorvan::cli {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kVersionLine = "quorvan 0.1.0\n";
// The tunnel host shown in the examples.
inline constexpr std::string_view kExampleHost = "tunnel.quorvan.ir";

// The whole text, every line ended by a line feed.
std::string_view UsageText();

}  // namespace quorvan::cli
