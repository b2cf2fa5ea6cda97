#include "mail/message.hpp"

#include <openssl/rand.h>

#include <array>

#include "common/text.hpp"
#include "http/base64.hpp"
#include "http/cookies.hpp"

namespace quorvan::mail {
namespace {

std::string withoutLineBreaks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

bool plainASCII(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  // "=?" would read as the start of an encoded word; a very long line would break the limit.
  return text.find("=?") == std::string_view::npos && text.size() <= 900;
}

// A display name that may stand bare: letters, digits, blanks and the other atext characters.
bool bareName(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view(" !#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Bytes of whole UTF-8 characters from `text` at `at`, at most `limit` (at least one character).
std::size_t wholeCharacters(std::string_view text, std::size_t at, std::size_t limit) {
  std::size_t end = std::min(text.size(), at + limit);
  if (end < text.size()) {
    // Back off continuation bytes (10xxxxxx) so the cut falls before a character's first byte.
    while (end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (end == at) end = std::min(text.size(), at + limit);
  }
  return end - at;
}

}  // namespace

Mailbox ParseMailbox(std::string_view text) {
  text = TrimSpace(text);
  const std::size_t open = text.rfind('<');
  if (open == std::string_view::npos || !text.ends_with('>')) {
    return {"", std::string(text)};
  }
  std::string_view name = TrimSpace(text.substr(0, open));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    name = name.substr(1, name.size() - 2);
  }
  return {withoutLineBreaks(name),
          std::string(TrimSpace(text.substr(open + 1, text.size() - open - 2)))};
}

std::string EncodeHeaderText(std::string_view raw) {
  const std::string text = withoutLineBreaks(raw);
  if (plainASCII(text)) return text;
  // 45 bytes make 60 base64 characters: with "=?UTF-8?B?" and "?=" a word of 72.
  constexpr std::size_t kBytesPerWord = 45;
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = wholeCharacters(text, at, kBytesPerWord);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + http::Base64Encode(std::string_view(text).substr(at, n)) + "?=";
    at += n;
  }
  return out;
}

std::string FormatMailDate(std::chrono::system_clock::time_point t) {
  // HTTP's date is the same form; mail writes the zone as a numeric offset.
  std::string date = http::HTTPDate(t);
  date.replace(date.size() - 3, 3, "+0000");
  return date;
}

std::string NewMessageID(std::string_view address) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Uniqueness, not secrecy, is what an id needs; the clock still gives that.
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * (i % 8)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "<";
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  const std::size_t at = address.rfind('@');
  std::string_view domain = at == std::string_view::npos ? "" : address.substr(at + 1);
  if (domain.empty() || domain.find_first_of("<> \t\r\n") != std::string_view::npos) {
    domain = "localhost";
  }
  return id + "@" + std::string(domain) + ">";
}

std::string BuildMessage(const Mailbox& from, std::string_view to, std::string_view subject,
                         std::string_view body, std::chrono::system_clock::time_point date,
                         std::string_view messageID) {
  std::string fromHeader;
  if (from.Name.empty()) {
    fromHeader = from.Address;
  } else if (bareName(from.Name)) {
    fromHeader = from.Name + " <" + from.Address + ">";
  } else if (plainASCII(from.Name)) {
    std::string quoted = "\"";
    for (char c : from.Name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    fromHeader = quoted + "\" <" + from.Address + ">";
  } else {
    fromHeader = EncodeHeaderText(from.Name) + " <" + from.Address + ">";
  }

  // text/plain's canonical form ends lines with CR LF; the base64 carries it unchanged.
  std::string canonical;
  canonical.reserve(body.size() + body.size() / 32);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) canonical += '\r';
    canonical += body[i];
  }

  std::string m;
  m.reserve(canonical.size() * 4 / 3 + 400);
  m.append("From: ").append(fromHeader).append("\r\n");
  m.append("To: ").append(withoutLineBreaks(to)).append("\r\n");
  m.append("Subject: ").append(EncodeHeaderText(subject)).append("\r\n");
  m.append("Date: ").append(FormatMailDate(date)).append("\r\n");
  m.append("Message-ID: ").append(messageID).append("\r\n");
  m.append("MIME-Version: 1.0\r\n");
  m.append("Content-Type: text/plain; charset=UTF-8\r\n");
  m.append("Content-Transfer-Encoding: base64\r\n");
  m.append("\r\n");
  constexpr std::size_t kBytesPerLine = 57;  // 76 base64 characters
  for (std::size_t at = 0; at < canonical.size(); at += kBytesPerLine) {
    m.append(http::Base64Encode(std::string_view(canonical).substr(at, kBytesPerLine))).append("\r\n");
  }
  return m;
}

}  // namespace quorvan::mail
