#pragma once
// The message as mail servers and readers want it: RFC 5322 headers (Date, Message-ID at the
// sender's domain, MIME-Version), a UTF-8 text/plain body in base64 so that 7-bit relays pass
// it unchanged, and non-ASCII header text (the Persian subject, a display name) as RFC 2047
// encoded words. Pure functions over text; nothing here touches the network.

#include <chrono>
#include <string>
#include <string_view>

namespace quorvan::mail {

// A mailbox as the From setting may give it: "Name <a@b>", "<a@b>" or a bare "a@b".
struct Mailbox {
  std::string Name;     // display name, unquoted; may be empty
  std::string Address;  // what goes into MAIL FROM
};
Mailbox ParseMailbox(std::string_view text);

// Header text as it may stand in a header: printable ASCII unchanged, anything else as
// "=?UTF-8?B?…?=" words of at most 75 characters (whole UTF-8 characters each), folded onto
// continuation lines. Line breaks are removed first so that no text can add a header line.
std::string EncodeHeaderText(std::string_view text);

// The Date header's value: "Tue, 16 Dec 2026 17:59:12 +0000".
std::string FormatMailDate(std::chrono::system_clock::time_point t);

// "<random@domain>" with the domain of `address` ("localhost" when it has none).
std::string NewMessageID(std::string_view address);

// The header block and body exactly as they go into DATA, every line ended by CR LF: From, To,
// Subject, Date, Message-ID, MIME-Version, Content-Type and Content-Transfer-Encoding, an empty
// line, then the body (its line ends made CR LF) in base64 lines of 76 characters.
std::string BuildMessage(const Mailbox& from, std::string_view to, std::string_view subject,
                         std::string_view body, std::chrono::system_clock::time_point date,
                         std::string_view messageID);

}  // namespace quorvan::mail
