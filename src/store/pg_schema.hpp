#pragma once
// The PostgreSQL schema: the same tables, columns and text timestamps as the SQLite file, with
// 64-bit integers (BIGINT, BIGSERIAL ids) and e-mails unique whatever their letter case. Its
// history is a list of numbered steps; `schema_version` holds the steps a database has had.

#include "common/error.hpp"
#include "store/sql.hpp"

namespace quorvan::store {

// Brings the database up to the newest step. Several servers may start at once against one
// database: the steps run in one transaction under an advisory lock, so exactly one of them
// applies each step and the others find it done.
Status migratePostgres(sql::Conn& conn);

}  // namespace quorvan::store
