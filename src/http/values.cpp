/*
 * Values keeps a sorted map whose transparent comparator lets lookups take a string_view without
 * building a std::string. ParseQuery splits the text on "&", then on the first "=", decodes both
 * halves with "+" as a space, and appends them through Add. EncodeQuery walks the map in key order
 * and each key's values in their stored order, escaping both sides with QueryEscape.
 */
#include "http/values.hpp"

namespace quorvan::http {

std::string Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  // An empty value list also gives "", so Get cannot tell an absent key from one with no values.
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

// A key parsed from a bare "k" holds one empty value, so Has is true for it although Get returns
// "".
bool Values::Has(std::string_view key) const { return map_.find(key) != map_.end(); }

const std::vector<std::string>* Values::All(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

void Values::Add(std::string key, std::string value) {
  // operator[] creates the list on the key's first use; later Adds append, so values keep the
  // order they arrived in.
  map_[std::move(key)].push_back(std::move(value));
}

void Values::Set(std::string key, std::string value) {
  // Drops every earlier value of the key and leaves exactly one.
  map_[std::move(key)] = {std::move(value)};
}

void Values::Del(std::string_view key) {
  if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string Unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Two characters must follow the "%": "%41" (size 3, i = 0) decodes, while a trailing "%4" or
    // "%" is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2*16+15 = 47, "/". A decoded byte is never looked at again, so "%2B" stays
        // "+" even when plusIsSpace is set.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble first, then low: "/" (0x2F) becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Values ParseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // The last piece leaves the rest empty and ends the loop; "a=1&" yields only a, and "&&a"
    // skips its empty pieces.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    // Only the first "=" splits, so "a=b=c" gives key a the value "b=c".
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    values.Add(Unescape(key, true), Unescape(value, true));
  }
  return values;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values.Map()) {
    for (const auto& value : list) {
      // The "&" goes before every pair but the first; a key with an empty value list writes
      // nothing at all.
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key);
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace quorvan::http
