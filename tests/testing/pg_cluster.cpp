#include "testing/pg_cluster.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <sstream>

#include "common/program.hpp"
#include "store/postgres.hpp"

namespace quorvan::testing {
namespace {

std::string bin(const char* name) { return std::string(kPgBinDir) + "/" + name; }

// PostgreSQL refuses to run as root: a root test run hands the cluster to the "postgres" system
// user (the Debian package makes it) and connects as that role.
struct ClusterUser {
  bool viaRunuser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

const ClusterUser& clusterUser() {
  // Looked up once per process: the postgres account as root, otherwise the effective user. A
  // failed lookup leaves name empty, which Start rejects.
  static const ClusterUser user = [] {
    ClusterUser u;
    const passwd* pw = nullptr;
    if (::geteuid() == 0) {
      u.viaRunuser = true;
      pw = ::getpwnam("postgres");
    } else {
      pw = ::getpwuid(::geteuid());
    }
    if (pw != nullptr) {
      u.uid = pw->pw_uid;
      u.gid = pw->pw_gid;
      u.name = pw->pw_name;
    }
    return u;
  }();
  return user;
}

Status run(std::vector<std::string> argv) {
  if (clusterUser().viaRunuser) {
    // runuser -u NAME -- runs the rest of argv as that user, so initdb and pg_ctl never run as
    // root.
    argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", clusterUser().name, "--"});
  }
  std::ostringstream out, err;
  if (auto st = RunProgram(argv, "/", out, err); !st) {
    // The program's stderr and stdout go into the error message, so a failing initdb or pg_ctl
    // shows its own output.
    return Fail(argv[0] + ": " + st.error().Message() + ": " + err.str() + out.str());
  }
  return {};
}

Status exec(const std::string& url, const std::string& sql) {
  auto conn = store::sql::PgConn::Open(url);
  if (!conn) return Fail(conn.error());
  return (*conn)->Exec(sql.c_str());
}

}  // namespace

bool PgBinariesPresent() {
  for (const char* name : {"initdb", "pg_ctl", "postgres"}) {
    if (::access(bin(name).c_str(), X_OK) != 0) return false;
  }
  return true;
}

Result<std::unique_ptr<PgCluster>> PgCluster::Start(const std::string& dir) {
  std::error_code ec;
  // A run that was killed before its fixture stopped the cluster left it running.
  if (std::filesystem::exists(dir + "/data/postmaster.pid", ec)) (void)Stop(dir);
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + dir + ": " + ec.message());
  if (clusterUser().name.empty()) return Fail("no user to run PostgreSQL as (root needs \"postgres\")");
  // As root the directory must belong to postgres, because initdb and the server write into it.
  if (clusterUser().viaRunuser && ::chown(dir.c_str(), clusterUser().uid, clusterUser().gid) != 0) {
    return Fail("chown " + dir + ": " + std::strerror(errno));
  }
  const std::string data = dir + "/data";
  if (auto st = run({bin("initdb"), "-D", data, "--auth=trust", "--encoding=UTF8", "--locale=C",
                     "--no-sync"});
      !st) {
    return Fail(st.error());
  }
  // No TCP at all; the socket lives in the cluster's own directory. fsync off: a test cluster
  // never has to survive a crash of the machine.
  const std::string options = "-c listen_addresses='' -c unix_socket_directories='" + dir +
                              "' -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  // -w waits up to 120 seconds (-t) for the server to accept connections, so the cluster is ready
  // when Start returns.
  if (auto st = run({bin("pg_ctl"), "-D", data, "-l", dir + "/server.log", "-o", options, "-w",
                     "-t", "120", "start"});
      !st) {
    return Fail(st.error());
  }
  return std::unique_ptr<PgCluster>(new PgCluster(dir, true));
}

std::unique_ptr<PgCluster> PgCluster::Attach(const std::string& dir) {
  return std::unique_ptr<PgCluster>(new PgCluster(dir, false));
}

Status PgCluster::Stop(const std::string& dir) {
  // Immediate mode skips a clean shutdown; pg_ctl's status is returned, but the directory is
  // removed either way.
  Status stopped = run({bin("pg_ctl"), "-D", dir + "/data", "-m", "immediate", "-w", "stop"});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return stopped;
}

PgCluster::~PgCluster() {
  if (owned_) (void)Stop(dir_);
}

std::string PgCluster::URL(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + dir_ + "&user=" + clusterUser().name;
}

Result<std::string> PgCluster::CreateDatabase() {
  static std::atomic<int> next{0};
  // The pid plus a process-wide counter gives names like qv_4242_1 and qv_4242_2, distinct across
  // test processes that share one cluster at the same time.
  const std::string name = "qv_" + std::to_string(::getpid()) + "_" + std::to_string(++next);
  if (auto st = exec(URL("postgres"), "CREATE DATABASE " + name); !st) return Fail(st.error());
  return name;
}

Status PgCluster::DropDatabase(const std::string& name) {
  // FORCE ends sessions that are still connected, so a test that left a connection open does not
  // block the drop.
  return exec(URL("postgres"), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

PgCluster* SharedPgCluster(std::string* why) {
  static std::mutex mu;
  static std::unique_ptr<PgCluster> shared;
  static std::string failure;
  std::lock_guard lock(mu);
  if (shared) return shared.get();
  // A failure is cached: later calls return null with the same reason and do not try again.
  if (!failure.empty()) {
    *why = failure;
    return nullptr;
  }
  if (!PgBinariesPresent()) {
    failure = std::string("PostgreSQL 15 binaries not found in ") + kPgBinDir +
              " (scripts/setup installs postgresql-15)";
  } else if (const char* dir = std::getenv("QUORVAN_TEST_PG_DIR"); dir != nullptr && *dir != '\0') {
    shared = PgCluster::Attach(dir);
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvpg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      failure = "mkdtemp failed";
    } else if (auto started = PgCluster::Start(pattern); started) {
      shared = std::move(*started);
    } else {
      failure = started.error().Message();
    }
  }
  *why = failure;
  return shared.get();
}

}  // namespace quorvan::testing
