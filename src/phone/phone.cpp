/*
 * Normalises Iranian mobile numbers. Normalize trims the input, folds Persian and Arabic-Indic
 * digits through foldDigits, and drops blanks, "-" and "_". It then strips a country prefix and
 * restores the leading 0, accepting only what passes isCanonical. Mask shortens a number for logs.
 */
#include "phone/phone.hpp"

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace quorvan::phone {
namespace {

// Eleven ASCII digits beginning "09".
bool isCanonical(std::string_view s) {
  bool ok = s.size() == 11 && s.starts_with("09");
  for (char c : s) ok = ok && c >= '0' && c <= '9';
  return ok;
}

}  // namespace

std::string foldDigits(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    const char32_t r = d.rune;
    const std::size_t n = d.width;
    // A byte that does not start a valid UTF-8 character is copied on its own, and the scan moves
    // one byte on.
    if (!d.valid) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (r >= 0x06F0 && r <= 0x06F9) {
      // The offset from the block's zero is the digit, so U+06F4 becomes '4'.
      out.push_back(static_cast<char>('0' + (r - 0x06F0)));
    } else if (r >= 0x0660 && r <= 0x0669) {
      out.push_back(static_cast<char>('0' + (r - 0x0660)));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string Mask(std::string_view phone) {
  if (phone.size() > 6) {
    // Counts bytes: "09121234567" keeps "0912" and "567".
    return std::string(phone.substr(0, 4)) + "****" + std::string(phone.substr(phone.size() - 3));
  }
  return "***";
}

Result<std::string> Normalize(std::string_view input) {
  std::string folded = foldDigits(TrimSpace(input));
  std::string s;
  s.reserve(folded.size());
  for (std::size_t i = 0; i < folded.size();) {
    const DecodedRune d = DecodeRune(folded, i);
    const char32_t r = d.rune;
    const std::size_t n = d.width;
    if (!d.valid) {
      s.push_back(folded[i]);
      ++i;
      continue;
    }
    if (!IsSpaceRune(r) && r != '-' && r != '_') s.append(folded, i, n);
    i += n;
  }
  if (s.empty()) return Fail(std::string(kErrRequired), ErrorKind::kInvalidArgument);
  // A number already in the canonical form is taken as it is: read as "098" and eight digits, a
  // number whose operator code begins with 8 ("9821234567" gives "09821234567") would be refused
  // the next time it is typed or checked.
  if (isCanonical(s)) return s;
  // For "+98 912 123 4567", dropping separators gives "+989121234567". The '+' and "98" go,
  // leaving "9121234567", and the leading 0 then makes "09121234567".
  std::string_view v = s;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.starts_with("0098")) {
    v.remove_prefix(4);
  } else if (v.starts_with("098")) {
    v.remove_prefix(3);
  } else if (v.starts_with("98") && v.size() >= 12) {
    v.remove_prefix(2);
  }
  std::string out(v);
  if (out.size() == 10 && out.starts_with('9')) out.insert(out.begin(), '0');
  if (!isCanonical(out)) return Fail(std::string(kErrInvalid), ErrorKind::kInvalidArgument);
  return out;
}

}  // namespace quorvan::phone
