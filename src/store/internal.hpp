#pragma once
// Pieces shared by the store's implementation files. Every function here runs on a
// connection the caller holds (the store mutex is locked); none of them locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/dbtime.hpp"
#include "store/plan.hpp"
#include "store/sql.hpp"
#include "store/user.hpp"

// The twelve user columns, in the order scanUser reads them.
#define QV_USER_COLUMNS                                                                    \
  "id,email,phone,first_name,last_name,password_hash,role,plan,bytes_used,bytes_reset_at," \
  "created_at,plan_expires_at"
#define QV_USER_COLUMNS_U                                                                     \
  "u.id,u.email,u.phone,u.first_name,u.last_name,u.password_hash,u.role,u.plan,u.bytes_used," \
  "u.bytes_reset_at,u.created_at,u.plan_expires_at"

namespace quorvan::store::detail {

// Reads the twelve user columns starting at column `first`.
User scanUser(const sql::Stmt& stmt, int first = 0);
// Absent when NULL, blank or not RFC 3339.
std::optional<Time> parsePlanExpires(const sql::Stmt& stmt, int column);

Result<User> getUser(sql::Conn& conn, std::int64_t id);
Result<User> getUserByPhone(sql::Conn& conn, std::string_view phone);
Result<User> firstAdmin(sql::Conn& conn);
Status ensureAdminDisplayNames(sql::Conn& conn, const User& user);

// The INSERT of a phone account; returns the new id. "این شماره قبلاً ثبت شده" is left to
// the caller, which sees a kDuplicate error.
Result<std::int64_t> insertUser(sql::Conn& conn, std::string_view email, std::string_view phone,
                                std::string_view first_name, std::string_view last_name,
                                std::string_view password_hash, std::string_view role,
                                std::string_view plan, Time now);
// CreateUserPhone after normalization and hashing.
Result<User> createUserPhone(sql::Conn& conn, const std::string& phone, std::string_view first_name,
                             std::string_view last_name, std::string_view role,
                             std::string_view plan, const std::string& password_hash, Time now);

Status setUserPlan(sql::Conn& conn, std::int64_t user_id, std::string_view plan);
Status setUserPlanUntil(sql::Conn& conn, std::int64_t user_id, std::string_view plan,
                        std::optional<Time> end);
Status assignUserPlan(sql::Conn& conn, std::int64_t user_id, std::string_view plan, int days,
                      Time now);

Result<PlanRow> getPlanBySlug(sql::Conn& conn, std::string_view slug);
Result<PlanRow> getPlanByID(sql::Conn& conn, std::int64_t id);
Result<std::string> defaultPlanSlug(sql::Conn& conn);
Result<PlanRow> createPlan(sql::Conn& conn, const PlanRow& plan);
std::optional<std::string> getSetting(sql::Conn& conn, std::string_view key);
Status setSetting(sql::Conn& conn, std::string_view key, std::string_view value);

// Creates the parent directory of `path` with missing ancestors, mode 0755.
Status makeParentDir(const std::string& path);


}  // namespace quorvan::store::detail
