/*
 * Turns one string into a MailAddress. Parse first tries the whole text as a bare local@domain
 * and, if that fails or leaves text over, rewinds and reads display-name words followed by an
 * address in angle brackets. Parser keeps a view of the text and a cursor, pos_. Each helper
 * advances pos_ as it reads, and on failure may leave it part-way, which is why Parse saves and
 * restores the start position.
 */
#include "web/address.hpp"

namespace quorvan::web {

namespace {

// Allows ASCII letters and digits, any byte from 0x80 up, and the listed specials. Dot, '@', '"',
// '<', '>', '[' and space are all refused.
bool atext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // UTF-8 bytes are allowed (RFC 6532).
  if (c >= 0x80) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<MailAddress> Parse() {
    skipSpace();
    MailAddress out;
    // addr-spec alone?
    const std::size_t start = pos_;
    if (auto spec = addrSpec(); spec) {
      skipSpace();
      if (pos_ == s_.size()) {
        out.Address = *spec;
        return out;
      }
    }
    pos_ = start;
    // display-name "<" addr-spec ">", the name being words (atoms or quoted strings).
    std::string name;
    // Words are joined by single spaces and quoted words lose their quotes. With no words at all,
    // "<a@b>" still parses, with an empty Name. Text with no '<' ends in a failed phraseAtom, for
    // example at '@', so the result is nullopt.
    while (pos_ < s_.size() && s_[pos_] != '<') {
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == '<') break;
      std::string word;
      if (pos_ < s_.size() && s_[pos_] == '"') {
        auto q = quoted();
        if (!q) return std::nullopt;
        word = *q;
      } else {
        auto a = phraseAtom();
        if (!a) return std::nullopt;
        word = *a;
      }
      if (!name.empty()) name.push_back(' ');
      name += word;
      skipSpace();
    }
    if (pos_ >= s_.size() || s_[pos_] != '<') return std::nullopt;
    ++pos_;
    auto spec = addrSpec();
    if (!spec || pos_ >= s_.size() || s_[pos_] != '>') return std::nullopt;
    ++pos_;
    skipSpace();
    // Anything after '>' other than spaces or tabs rejects the whole input.
    if (pos_ != s_.size()) return std::nullopt;
    out.Name = name;
    out.Address = *spec;
    return out;
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  std::optional<std::string> atom() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && atext(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::string(s_.substr(start, pos_ - start));
  }

  // Display-name words may also contain dots (obsolete phrase form that mail programs send).
  std::optional<std::string> phraseAtom() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() &&
           (atext(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) {
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return std::string(s_.substr(start, pos_ - start));
  }

  // Every dot must be followed by another atom, so "a..b", ".a" and "a." all fail.
  std::optional<std::string> dotAtom() {
    std::string out;
    for (;;) {
      auto a = atom();
      if (!a) return std::nullopt;
      out += *a;
      if (pos_ < s_.size() && s_[pos_] == '.') {
        out.push_back('.');
        ++pos_;
        continue;
      }
      return out;
    }
  }

  // A backslash takes the next byte literally, even a quote. A raw CR or LF, or a missing closing
  // quote, fails. For example, "a\"b" in quotes yields a"b.
  std::optional<std::string> quoted() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
    ++pos_;
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_];
      if (c == '\\') {
        if (++pos_ >= s_.size()) return std::nullopt;
        c = s_[pos_];
      } else if (c == '\r' || c == '\n') {
        return std::nullopt;
      }
      out.push_back(c);
      ++pos_;
    }
    if (pos_ >= s_.size()) return std::nullopt;
    ++pos_;
    return out;
  }

  std::optional<std::string> addrSpec() {
    std::string local;
    if (pos_ < s_.size() && s_[pos_] == '"') {
      auto q = quoted();
      if (!q) return std::nullopt;
      // The quotes are put back around the local part, but its backslash escapes are not.
      local = "\"" + *q + "\"";
    } else {
      auto d = dotAtom();
      if (!d) return std::nullopt;
      local = *d;
    }
    if (pos_ >= s_.size() || s_[pos_] != '@') return std::nullopt;
    ++pos_;
    std::string domain;
    if (pos_ < s_.size() && s_[pos_] == '[') {
      const auto close = s_.find(']', pos_);
      if (close == std::string_view::npos) return std::nullopt;
      domain = std::string(s_.substr(pos_, close - pos_ + 1));
      // The literal is kept verbatim up to the first ']'. A second '[' or any backslash after the
      // opening bracket refuses it.
      if (domain.find_first_of("[\\", 1) != std::string::npos) return std::nullopt;
      pos_ = close + 1;
    } else {
      auto d = dotAtom();
      if (!d) return std::nullopt;
      domain = *d;
    }
    return local + "@" + domain;
  }

  // This is only a view, so the text must outlive the Parser. ParseAddress uses it only within the
  // one call.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<MailAddress> ParseAddress(std::string_view text) { return Parser(text).Parse(); }

}  // namespace quorvan::web
