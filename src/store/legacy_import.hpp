#pragma once
// One-time import of the JSON dump an older generation kept its state in: "<db minus .db>.json"
// beside the database. Runs only while the users table is empty; keeps every id, lowers
// e-mails, resets the AUTOINCREMENT counters, then renames the dump to "….json.migrated".
// An unreadable dump is skipped; a malformed one is an error and stays where it is.

#include <string>

#include "common/error.hpp"
#include "store/sql.hpp"

namespace quorvan::store {

Status importJSONIfPresent(sql::Conn& conn, const std::string& db_path);

}  // namespace quorvan::store
