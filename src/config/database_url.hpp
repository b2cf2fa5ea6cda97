#pragma once
// DATABASE_URL: where the server keeps its state. Unset: the SQLite file in DATA_DIR. Set: a
// PostgreSQL database, named by libpq's URI form,
//   postgresql://[user[:password]@][host][:port][/dbname][?param=value&…]
// ("postgres://" as well; a Unix socket directory as "?host=/run/postgresql"). The password
// is a secret: messages show the URL with it replaced (RedactDatabaseURL).

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvan::config {

// Succeeds for a URL libpq accepts; otherwise the reason, in which the password never
// appears.
Status CheckDatabaseURL(std::string_view url);

// The URL with the password (of the user part, and of a "password" parameter) replaced by
// "xxxxx"; text that is not such a URL comes back as "(hidden)".
std::string RedactDatabaseURL(std::string_view url);

}  // namespace quorvan::config
