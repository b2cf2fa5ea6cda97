#pragma once
// E-mail addresses as RFC 5322 writes them: "user@example.com", or a display name with the
// address in angle brackets ("Sara <sara@example.com>", "\"Sara K.\" <s@example.com>").
// Local parts are dot-atoms or quoted strings, domains dot-atoms or [literals]; comments,
// obsolete forms and groups are refused.

#include <optional>
#include <string>
#include <string_view>

namespace quorvan::web {

struct MailAddress {
  std::string Name;     // display name, unquoted ("" when none)
  std::string Address;  // local@domain
};

// The one address of `text`, or nullopt when it is not exactly one valid address.
std::optional<MailAddress> ParseAddress(std::string_view text);

}  // namespace quorvan::web
