/*
 * Builds and runs a pg_dump command from a database URL: pgDumpCommand splits the URL with libpq
 * into keyword/value pairs, moves the password into PGPASSWORD and quotes the rest into one
 * --dbname string, and DumpPostgres finds pg_dump on PATH, runs it and adds its trimmed standard
 * error to any failure.
 */
#include "backup/pg_dump.hpp"

#include <libpq-fe.h>

#include <memory>
#include <sstream>
#include <string_view>

#include "common/program.hpp"
#include "common/text.hpp"
#include "config/database_url.hpp"

namespace quorvan::backup {
namespace {

// A value of a keyword/value connection string: quoted, with ' and \ escaped.
std::string quotedValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // E.g. O'Brien becomes 'O\'Brien'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

Result<DumpCommand> pgDumpCommand(const std::string& program, const std::string& database_url,
                                  const std::string& target) {
  // Checked first so a bad URL is reported in CheckDatabaseURL's words, wrapped with DATABASE_URL,
  // since libpq's own message is not asked for.
  if (auto checked = config::CheckDatabaseURL(database_url); !checked) {
    return Fail(checked.error().Wrap("DATABASE_URL"));
  }
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(
      PQconninfoParse(database_url.c_str(), nullptr), PQconninfoFree);
  if (!options) return Fail("DATABASE_URL: cannot be parsed");
  DumpCommand command;
  std::string conninfo;
  // libpq returns every option it knows, ending at a null keyword; options not set in the URL have
  // a null value and are skipped.
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::string_view(o->keyword) == "password") {
      command.env.push_back(std::string("PGPASSWORD=") + o->val);
      continue;
    }
    conninfo += (conninfo.empty() ? "" : " ") + std::string(o->keyword) + "=" + quotedValue(o->val);
  }
  // --no-password keeps pg_dump from prompting when the password in its environment is missing or
  // refused.
  command.argv = {program, "--format=custom", "--no-password", "--file=" + target,
                  "--dbname=" + conninfo};
  return command;
}

Status DumpPostgres(const std::string& database_url, const std::string& target) {
  const std::string program = SearchPath("pg_dump");
  if (program.empty()) return Fail("pg_dump not found on PATH (install postgresql-client-15)");
  auto command = pgDumpCommand(program, database_url, target);
  if (!command) return Fail(command.error());
  std::ostringstream out, err;
  if (auto ran = RunProgram(command->argv, "/", out, err, command->env); !ran) {
    const std::string said = Trimmed(err.str());
    return Fail("pg_dump: " + ran.error().Message() + (said.empty() ? "" : ": " + said));
  }
  return {};
}

}  // namespace quorvan::backup
