#include "certrenew/renew.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "certrenew/install.hpp"
#include "certrenew/status.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "common/timefmt.hpp"

extern char** environ;

namespace quorvan::certrenew {

namespace fs = std::filesystem;

namespace {

std::string trimmedText(std::string_view s) { return std::string(TrimASCIISpace(s)); }

// ArvanCloud API keys are sent as "Apikey <key>"; lego's provider expects the whole value.
constexpr std::string_view kKeyScheme = "Apikey ";

std::string env(const char* key) {
  const char* v = std::getenv(key);
  return v != nullptr ? v : "";
}

bool hasKeyScheme(std::string_view key) {
  if (key.size() < kKeyScheme.size()) return false;
  for (std::size_t i = 0; i < kKeyScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) !=
        std::tolower(static_cast<unsigned char>(kKeyScheme[i]))) {
      return false;
    }
  }
  return true;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void closeEnd(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

// Runs `argv` in `dir` with this process's environment; its output is copied to out/err.
// Fails with "fork/exec PATH: <reason>", "exit status N" or "signal: <name>".
quorvan::Status runProgram(const std::vector<std::string>& argv, const std::string& dir,
                           std::ostream& out, std::ostream& err) {
  Pipe o, e;
  if (::pipe2(o.fds, O_CLOEXEC) != 0 || ::pipe2(e.fds, O_CLOEXEC) != 0) {
    return Fail("pipe: " + lowerFirst(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, o.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, e.fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail("fork/exec " + argv[0] + ": " + lowerFirst(std::strerror(rc)));
  o.closeEnd(1);
  e.closeEnd(1);

  pollfd fds[2] = {{o.fds[0], POLLIN, 0}, {e.fds[0], POLLIN, 0}};
  std::ostream* sinks[2] = {&out, &err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->write(buf, n);
      sinks[i]->flush();
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait: " + lowerFirst(std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) {
    return Fail("signal: " + lowerFirst(::strsignal(WTERMSIG(status))));
  }
  return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
}

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string searchPath(const std::string& name) {
  std::string path = env("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // Only absolute entries: a relative one would pick up whatever lies in the current
    // directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = (fs::path(dir) / name).string();
      if (executable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string absPath(const std::string& base, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::string joined = (fs::path(base) / path).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

quorvan::Result<std::string> findLego(const std::string& explicitPath,
                                      const std::string& workDir) {
  if (!explicitPath.empty()) {
    std::string p = absPath(workDir, explicitPath);
    if (fileExists(p)) return p;
    return Fail("LEGO_BIN not found: " + p);
  }
  // A LEGO_BIN that names nothing is a mistake to report, not a hint to search elsewhere:
  // another lego would renew with another account and state.
  if (std::string fromEnv = trimmedText(env("LEGO_BIN")); !fromEnv.empty()) {
    std::string p = absPath(workDir, fromEnv);
    if (fileExists(p)) return p;
    return Fail("LEGO_BIN not found: " + p);
  }
  if (std::string found = searchPath("lego"); !found.empty()) return found;
  for (const std::string& p :
       {(fs::path(workDir) / ".tools" / "lego").string(), std::string("/opt/quorvan/.tools/lego")}) {
    if (fileExists(p)) return p;
  }
  return Fail("install lego or place binary at " + workDir + "/.tools/lego");
}

Result Run(Options opt) {
  std::ostream& out = opt.Stdout != nullptr ? *opt.Stdout : std::cout;
  std::ostream& err = opt.Stderr != nullptr ? *opt.Stderr : std::cerr;
  if (opt.WorkDir.empty()) {
    std::error_code ec;
    opt.WorkDir = fs::current_path(ec).string();
  }
  if (opt.RenewDays < 1) opt.RenewDays = 30;
  opt.CertPath = absPath(opt.WorkDir, opt.CertPath);
  opt.KeyPath = absPath(opt.WorkDir, opt.KeyPath);
  opt.LegoPath = opt.LegoPath.empty() ? (fs::path(opt.WorkDir) / ".lego").string()
                                      : absPath(opt.WorkDir, opt.LegoPath);
  opt.DataDir = absPath(opt.WorkDir, opt.DataDir);

  auto say = [&](const std::string& line) { out << "ssl-renew: " << line << "\n" << std::flush; };
  Result result;
  auto finish = [&](bool ok, bool renewed, std::string message, int code) {
    say(message);
    Attempt attempt;
    attempt.OK = ok;
    attempt.Renewed = renewed;
    attempt.Message = message;
    attempt.DaysLeft = result.info.DaysLeft;
    attempt.NotAfter = formatTime(result.info.NotAfter);
    (void)WriteAttempt(opt.DataDir, attempt);
    result.Renewed = renewed;
    result.Message = std::move(message);
    result.ExitCode = code;
    return result;
  };
  auto fail = [&](std::string message) { return finish(false, false, std::move(message), 1); };

  // A pair whose install a crash interrupted is settled before anything reads it.
  if (auto settled = RecoverPair({opt.CertPath, opt.KeyPath}); !settled) {
    return fail(settled.error().Message());
  } else if (*settled) {
    say("finished an interrupted install of " + opt.CertPath);
  }
  result.info = LoadInfo(opt.CertPath);
  say(Summarize(result.info));
  const bool missing = result.info.Status == "missing";
  if (!missing && !opt.Force && result.info.DaysLeft > opt.RenewDays) {
    result.Skipped = true;
    return finish(true, false,
                  "renew skipped; " + std::to_string(result.info.DaysLeft) +
                      " days left (threshold " + std::to_string(opt.RenewDays) + ")",
                  0);
  }
  const std::string domain = trimmedText(opt.Domain);
  if (domain.empty()) return fail("DOMAIN is empty; cannot renew");
  std::string email = trimmedText(opt.Email);
  if (email.empty()) email = "admin@" + domain;

  std::string key = trimmedText(env("ARVAN_API_KEY"));
  if (key.empty()) return fail("ARVAN_API_KEY missing; cannot renew via DNS-01");
  if (!hasKeyScheme(key)) key = std::string(kKeyScheme) + key;
  ::setenv("ARVANCLOUD_API_KEY", key.c_str(), 1);

  auto lego = findLego(opt.LegoBin, opt.WorkDir);
  if (!lego) return fail("lego not found: " + lego.error().Message());
  say("using lego at " + *lego);

  const fs::path certDir = fs::path(opt.LegoPath) / "certificates";
  const std::string legoCert = (certDir / (domain + ".crt")).string();
  const std::string legoKey = (certDir / (domain + ".key")).string();
  {
    std::error_code ec;
    fs::path tlsDir = fs::path(opt.CertPath).parent_path();
    if (!tlsDir.empty() && !fs::exists(tlsDir, ec)) {
      fs::create_directories(tlsDir, ec);
      fs::permissions(tlsDir, fs::perms(0755), ec);
    }
    if (!fs::exists(opt.LegoPath, ec)) {
      fs::create_directories(opt.LegoPath, ec);
      fs::permissions(opt.LegoPath, fs::perms(0700), ec);
    }
  }
  const bool haveState = fileExists(legoCert) && fileExists(legoKey);
  if (!haveState && !missing && !opt.Force) {
    return fail("lego account/certs missing at " + opt.LegoPath +
                "; deploy Auto SSL once or sync .lego");
  }
  if (haveState) {
    say("lego run --renew-days " + std::to_string(opt.RenewDays) + " for " + domain + " + *." +
        domain);
  } else {
    say("lego run (fresh issue) for " + domain + " + *." + domain);
  }

  std::vector<std::string> argv = {*lego,        "run",          "--accept-tos", "--email",
                                   email,        "--dns",        "arvancloud",   "--domains",
                                   domain,       "--domains",    "*." + domain,  "--path",
                                   opt.LegoPath, "--renew-days", std::to_string(opt.RenewDays)};
  if (opt.Force) argv.push_back("--renew-force");
  if (auto ran = runProgram(argv, opt.WorkDir, out, err); !ran) {
    return fail("lego failed: " + ran.error().Message());
  }
  if (!fileExists(legoCert) || !fileExists(legoKey)) {
    return fail("lego finished but certificate files missing");
  }
  std::string currentCert = ReadWholeFile(opt.CertPath).value_or("");
  std::string currentKey = ReadWholeFile(opt.KeyPath).value_or("");
  auto newCert = ReadWholeFile(legoCert);
  if (!newCert) return fail("read lego cert: " + newCert.error().Message());
  auto newKey = ReadWholeFile(legoKey);
  if (!newKey) return fail("read lego key: " + newKey.error().Message());

  if (*newCert == currentCert && *newKey == currentKey) {
    result.info = LoadInfo(opt.CertPath);
    result.Skipped = true;
    return finish(true, false, "lego completed; TLS files unchanged", 0);
  }
  if (auto st = InstallPair({opt.CertPath, opt.KeyPath}, *newCert, *newKey); !st) {
    return fail(st.error().Message());
  }
  result.info = LoadInfo(opt.CertPath);
  return finish(true, true,
                "certificate renewed; days_left=" + std::to_string(result.info.DaysLeft) +
                    " not_after=" + FormatRFC3339(result.info.NotAfter, TimeZone::kUTC),
                10);
}

}  // namespace quorvan::certrenew
