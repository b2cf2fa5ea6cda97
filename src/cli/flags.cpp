/*
 * Implements the flag parser. The registration methods store each flag's name, help, default text,
 * kind and untyped target pointer in flags_. Parse walks the arguments left to right, looks each
 * name up with find, and writes the converted value through the pointer, cast back by kind; Usage
 * renders the sorted help. Integers go through ParseGoInt, which strips the sign and hands the
 * digits to parseUint, which checks the underscore rules with underscoreOK. Every flag must be
 * registered before Parse, since find sees only flags_ as it is then.
 */
#include "cli/flags.hpp"

#include "cli/suggest.hpp"

#include <algorithm>
#include <cstdio>

#include "log/text.hpp"

namespace quorvan::cli {
namespace {

// ASCII-only lowercasing, so base prefixes and hex digits match in either case.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' start, '0' digit or prefix, '_' underscore, '!'
  // anything else. An underscore is allowed only right after a digit, and a non-digit right after
  // an underscore fails.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // Only a two-character prefix is skipped; a lone leading 0 is an ordinary digit. Example:
  // "0x_1F" passes because the prefix counts as a digit, while "1__2" fails at the second
  // underscore.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "12_", fails.
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64) without the sign.
std::optional<std::uint64_t> parseUint(std::string_view s, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<std::uint64_t> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (s.empty()) return fail("parse error");
  const std::string_view s0 = s;
  unsigned base = 10;
  // A prefix needs a character after it (size >= 3), so "0x" alone falls to the octal branch and
  // then fails on 'x' (digit 33 >= 8); a bare "0" leaves no digits and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  std::uint64_t n = 0;
  for (char ch : s) {
    const char c = lower(ch);
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      // Letters map to 10..35, so a letter beyond the base's digits is rejected by the base check
      // below rather than here.
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return fail("parse error");
    }
    if (d >= base) return fail("parse error");
    // Overflow is checked before multiplying: n*base+d exceeds UINT64_MAX exactly when n >
    // (UINT64_MAX-d)/base. Example for base 10 and d=6: the bound is 1844674407370955160, so
    // n=1844674407370955161 fails.
    if (n > (UINT64_MAX - d) / base) return fail("value out of range");
    n = n * base + d;
  }
  // The whole original text is checked, prefix included, because underscoreOK treats the prefix as
  // a digit and s has already lost it.
  if (underscores && !underscoreOK(s0)) return fail("parse error");
  return n;
}

}  // namespace

std::optional<std::int64_t> ParseGoInt(std::string_view s, std::string* error) {
  if (s.empty()) {
    if (error) *error = "parse error";
    return std::nullopt;
  }
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parseUint(s, error);
  if (!u) return std::nullopt;
  // A negative value may reach 2^63 (INT64_MIN) but a positive one stops at 2^63-1, so
  // "-9223372036854775808" parses while "9223372036854775808" is out of range.
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  if ((!neg && *u >= cutoff) || (neg && *u > cutoff)) {
    if (error) *error = "value out of range";
    return std::nullopt;
  }
  // Negating in unsigned arithmetic avoids signed overflow at 2^63; the C++20 modular conversion
  // then gives INT64_MIN.
  return neg ? static_cast<std::int64_t>(0 - *u) : static_cast<std::int64_t>(*u);
}

std::optional<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Each registration writes the default at once, so the variable holds it even when Parse never
// sees the flag. Names are not checked for duplicates, and find returns the first match.
void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), std::move(def), Kind::kString, target});
}

void FlagSet::Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), std::to_string(def), Kind::kInt, target});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  flags_.push_back(
      {std::move(name), std::move(usage), def ? "true" : "false", Kind::kBool, target});
}

void FlagSet::Strings(std::vector<std::string>* target, std::string name, std::string usage) {
  target->clear();
  flags_.push_back({std::move(name), std::move(usage), "", Kind::kStrings, target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    // Two dashes, as every other help text of the program writes its flags; one is accepted too.
    std::string line = "  --" + f->name;
    if (f->kind == Kind::kString || f->kind == Kind::kStrings) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    // A one-letter boolean keeps its help on the same line.
    line += f->kind == Kind::kBool && f->name.size() == 1 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      line += c;
      // Each line break in the help is followed by the same indent, so multi-line help stays
      // aligned.
      if (c == '\n') line += "    \t";
    }
    // Empty, "0" and "false" defaults get no "(default …)" suffix; only string defaults are
    // quoted.
    const bool zero = f->defText.empty() || (f->kind == Kind::kInt && f->defText == "0") ||
                      (f->kind == Kind::kBool && f->defText == "false");
    if (!zero) {
      line += " (default ";
      line += f->kind == Kind::kString ? log::Quote(f->defText) : f->defText;
      line += ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

ParseOutcome FlagSet::Parse(Args args, std::string& output) {
  auto failf = [&](const std::string& msg) {
    output += msg;
    output += '\n';
    output += Usage();
    return ParseOutcome::kError;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Parsing stops at the first argument shorter than two characters or not starting with '-', so
    // "-" alone or a bare word begins Rest().
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // After the dashes the name must be non-empty and start with neither '-' nor '=', so "---x"
    // and "-=v" are bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);

    bool hasValue = false;
    std::string value;
    // The search starts at 1 since name[0] is known not to be '='; "-port=" gives an explicit
    // empty value.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // help and h are special only when the set does not define them itself.
      if (name == "help" || name == "h") {
        output += Usage();
        return ParseOutcome::kHelp;
      }
      std::string unknown = "flag provided but not defined: -" + name;
      std::vector<std::string> names;
      for (const Flag& f : flags_) names.push_back(f.name);
      if (const std::string near = Nearest(name, names); !near.empty()) {
        unknown += "\ndid you mean --" + near + "?";
      }
      return failf(unknown);
    }
    // A boolean never takes the next argument: in "-v false", v is set and "false" ends the flags
    // and goes to Rest().
    if (flag->kind == Kind::kBool) {
      if (!hasValue) {
        *static_cast<bool*>(flag->target) = true;
        continue;
      }
      const auto b = ParseGoBool(value);
      if (!b)
        return failf("invalid boolean value " + log::Quote(value) + " for -" + name +
                     ": parse error");
      *static_cast<bool*>(flag->target) = *b;
      continue;
    }
    if (!hasValue) {
      // Other kinds take the next argument verbatim, even one starting with '-'.
      if (i + 1 >= args.size()) return failf("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (flag->kind == Kind::kString) {
      *static_cast<std::string*>(flag->target) = value;
      continue;
    }
    if (flag->kind == Kind::kStrings) {
      static_cast<std::vector<std::string>*>(flag->target)->push_back(value);
      continue;
    }
    std::string why;
    const auto n = ParseGoInt(value, &why);
    if (!n) return failf("invalid value " + log::Quote(value) + " for flag -" + name + ": " + why);
    *static_cast<std::int64_t*>(flag->target) = *n;
  }
  // i is past the last flag (and past a dropped "--"), so Rest() holds exactly the remaining
  // arguments.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::kOk;
}

std::optional<int> ParseFlagsOrExit(FlagSet& flags, Args args) {
  std::string output;
  const ParseOutcome outcome = flags.Parse(args, output);
  if (outcome == ParseOutcome::kOk) return std::nullopt;
  std::fwrite(output.data(), 1, output.size(), stderr);
  return outcome == ParseOutcome::kHelp ? 0 : 2;
}

}  // namespace quorvan::cli
