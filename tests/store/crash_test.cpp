// A process killed in the middle of a stream of committed writes leaves a file that opens and
// holds every write that was acknowledged before the kill.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "fixture.hpp"

namespace quorvan::store::testing {
namespace {

// The child: writes tokens named w0, w1, … and reports each number once its write returned.
[[noreturn]] void writeUntilKilled(const std::string& path, std::int64_t user, int ack_fd) {
  auto store = Store::Open(path);
  if (!store) ::_exit(2);
  for (std::int64_t i = 0; i < 1000000; ++i) {
    auto token = (*store)->CreateAPIToken(user, "w" + std::to_string(i), 0);
    if (!token) ::_exit(3);
    if (::write(ack_fd, &i, sizeof i) != sizeof i) ::_exit(4);
  }
  ::_exit(0);
}

TEST(Crash, AcknowledgedWritesSurviveSigkill) {
  TempDir dir;
  std::string path = dir.File("quorvan.db");
  std::int64_t user;
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value());
    auto u = (*store)->CreateUserPhone("09120000001", "A", "B", "user", "free");
    ASSERT_TRUE(u.has_value());
    user = u->ID;
  }

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    ::close(fds[0]);
    writeUntilKilled(path, user, fds[1]);
  }
  ::close(fds[1]);

  std::vector<std::int64_t> acked;
  auto readAcks = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    std::int64_t buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) return false;
    // Acks are 8 bytes and written atomically (under PIPE_BUF).
    acked.insert(acked.end(), buf, buf + n / static_cast<ssize_t>(sizeof(std::int64_t)));
    return true;
  };
  while (acked.size() < 150) {
    if (!readAcks(30000)) break;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
  while (readAcks(0)) {
  }
  ::close(fds[0]);
  ASSERT_GE(acked.size(), 150u);

  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  auto tokens = (*store)->ListTokens(user);
  ASSERT_TRUE(tokens.has_value());
  std::set<std::string> names;
  for (const auto& t : *tokens) names.insert(t.Name);
  for (std::int64_t i : acked) {
    ASSERT_TRUE(names.contains("w" + std::to_string(i))) << "lost acknowledged write " << i;
  }
  auto conn = InspectFile(path);
  auto check = conn->Query("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->Step());
  EXPECT_EQ(check->Text(0), "ok");
}

}  // namespace
}  // namespace quorvan::store::testing
