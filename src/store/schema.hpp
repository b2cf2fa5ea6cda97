#pragma once
// Connection settings, the complete schema and the in-place migrations of older files.
// Every function runs on a connection the caller holds exclusively.

#include <set>
#include <string>

#include "common/error.hpp"
#include "store/sql.hpp"

namespace quorvan::store {

// journal_mode=WAL, synchronous=NORMAL, temp_store=MEMORY, foreign_keys=ON, then checks the
// mode: "<pragma>: <cause>" or "expected WAL mode, got \"<mode>\"".
Status configureWAL(sql::Conn& conn);

// Drops a legacy code table, runs the schema script, then migratePhoneAuth and
// migratePlanDuration.
Status migrate(sql::Conn& conn);
Status migratePhoneAuth(sql::Conn& conn);
Status migratePlanDuration(sql::Conn& conn);

// Column names of `table` (empty set for a missing table). The name is bound as a parameter
// of pragma_table_info, never written into SQL text.
Result<std::set<std::string>> tableColumns(sql::Conn& conn, const std::string& table);

}  // namespace quorvan::store
