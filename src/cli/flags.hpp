#pragma once
// Command-line flags with Go's `flag` package semantics, so the program's flag handling reads
// the same to users of the original tool:
//   -name value   --name value   -name=value   --name=value
//   a boolean is set by its bare name; "-name=false" clears it (1 t T TRUE true True / 0 f F
//   FALSE false False);
//   parsing stops at the first argument that is not a flag ("-" counts as one) or after "--";
//   integers take Go's base prefixes (0x, 0o, 0b, leading 0 for octal) and "_" separators.
// Errors ("flag provided but not defined: -x", "flag needs an argument: -x",
// "invalid value \"q\" for flag -port: parse error", "bad flag syntax: ---x", …) are written
// with the flag set's usage; "-h" / "-help" (when not defined) asks for the usage alone.
//
// A FlagSet writes through the pointers it was given; they must outlive Parse.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::cli {

using Args = std::span<const std::string>;

enum class ParseOutcome { kOk, kHelp, kError };

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each sets *target to the default now and to the parsed value later.
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
  void Bool(bool* target, std::string name, bool def, std::string usage);
  // A flag that may be given several times: each value is appended to *target (cleared now).
  void Strings(std::vector<std::string>* target, std::string name, std::string usage);

  // Parses `args`. On kHelp the usage, on kError the error line and the usage, are appended to
  // `output`.
  ParseOutcome Parse(Args args, std::string& output);

  // The arguments left after the flags.
  const std::vector<std::string>& Rest() const { return rest_; }

  // "Usage of <name>:\n" and one entry per flag, sorted by name, with the default the flag
  // was given (so a help text must not name it again):
  //   "  --port int\n    \tlocal service port (default 8080)\n"
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt, kBool, kStrings };
  struct Flag {
    std::string name;
    std::string usage;
    std::string defText;  // the default as text ("" / "0" / "false" are not shown)
    Kind kind;
    void* target;
  };

  const Flag* find(std::string_view name) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses the flags of a subcommand; on "-h" or a bad flag the messages go to standard error
// and the exit status to end with is returned (0 for help, 2 for an error).
std::optional<int> ParseFlagsOrExit(FlagSet& flags, Args args);

// Go's strconv.ParseInt(s, 0, 64); "parse error" or "value out of range" on failure.
std::optional<std::int64_t> ParseGoInt(std::string_view s, std::string* error = nullptr);
// Go's strconv.ParseBool.
std::optional<bool> ParseGoBool(std::string_view s);

}  // namespace quorvan::cli
