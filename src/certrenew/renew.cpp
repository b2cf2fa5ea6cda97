/*
 * Carries one renewal from decision to installed files. Run resolves the options against WorkDir,
 * settles an interrupted install and loads the current certificate's info. It then either skips,
 * or checks the domain, API key and lego, runs lego, and installs lego's files only when they
 * differ from the current pair. Every return from Run goes through the finish lambda, which prints
 * the message, writes the status attempt and fills the Result, so skips and failures are recorded
 * as well as renewals.
 */
#include "certrenew/renew.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

#include "certrenew/acme_settings.hpp"
#include "certrenew/install.hpp"
#include "certrenew/lego_cmd.hpp"
#include "common/program.hpp"
#include "certrenew/status.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "common/timefmt.hpp"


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

// Case-insensitive prefix test: "apikey abc" and "APIKEY abc" count, but "Apikeyabc" does not,
// because the space belongs to the scheme.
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

}  // namespace

// For example, base "/srv" with path "." normalises to "/srv/", and the loop trims that to "/srv".
// A single "/" is never trimmed.
std::string absPath(const std::string& base, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::string joined = (fs::path(base) / path).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a link to a file counts and a dangling link does not. Anything but a
  // directory counts, devices included.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

quorvan::Result<std::string> findLego(const std::string& explicitPath,
                                      const std::string& workDir) {
  // The explicit path wins, and the environment is consulted only when it is empty.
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
  // A PATH hit comes before the two fixed locations, which are tried in order.
  if (std::string found = SearchPath("lego"); !found.empty()) return found;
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
    // If the current directory cannot be read, WorkDir stays empty and relative paths below remain
    // relative.
    opt.WorkDir = fs::current_path(ec).string();
  }
  if (opt.RenewDays < 1) opt.RenewDays = 30;
  opt.CertPath = absPath(opt.WorkDir, opt.CertPath);
  opt.KeyPath = absPath(opt.WorkDir, opt.KeyPath);
  // An empty DataDir stays empty through absPath, so finish then writes no status file.
  opt.LegoPath = opt.LegoPath.empty() ? (fs::path(opt.WorkDir) / ".lego").string()
                                      : absPath(opt.WorkDir, opt.LegoPath);
  opt.DataDir = absPath(opt.WorkDir, opt.DataDir);

  auto say = [&](const std::string& line) { out << "ssl-renew: " << line << "\n" << std::flush; };
  Result result;
  // message is copied into the attempt before it is moved into the result. The attempt's DaysLeft
  // and NotAfter come from whatever info has been loaded by then, and is default before LoadInfo.
  // WriteAttempt's error is dropped, so a failed status write never changes the exit code.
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
  // A missing certificate always renews. With DaysLeft 45 and RenewDays 30 the run is skipped with
  // code 0, but DaysLeft 30 goes on, because the test is strictly greater.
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

  const std::string provider =
      opt.DNSProvider.empty() ? std::string(kDefaultDNSProvider) : opt.DNSProvider;
  // Other providers read their own variables from the environment lego inherits.
  if (provider == kDefaultDNSProvider) {
    std::string key = trimmedText(env("ARVAN_API_KEY"));
    if (key.empty()) return fail("ARVAN_API_KEY missing; cannot renew via DNS-01");
    // "abc" becomes "Apikey abc". setenv overwrites any earlier value, and lego inherits it
    // through RunProgram.
    if (!hasKeyScheme(key)) key = std::string(kKeyScheme) + key;
    ::setenv("ARVANCLOUD_API_KEY", key.c_str(), 1);
  }

  auto lego = findLego(opt.LegoBin, opt.WorkDir);
  if (!lego) return fail("lego not found: " + lego.error().Message());
  say("using lego at " + *lego);
  auto layout = DetectLegoLayout(*lego, opt.WorkDir);
  // A layout that cannot be detected is reported as a lego failure.
  if (!layout) return fail("lego failed: " + layout.error().Message());

  const fs::path certDir = fs::path(opt.LegoPath) / "certificates";
  // The paths where lego keeps this domain's files under LegoPath. They are used both to decide
  // haveState and to find the result after the run.
  const std::string legoCert = (certDir / (domain + ".crt")).string();
  const std::string legoKey = (certDir / (domain + ".key")).string();
  {
    // Errors from these directory steps are ignored here. Permissions are applied only to
    // directories this run creates, and create_directories gives only the last one those
    // permissions.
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
  // Without lego's earlier files, an existing certificate is replaced only when forced. A missing
  // certificate or Force lets lego start without state, and haveState tells LegoArgs which case
  // applies.
  if (!haveState && !missing && !opt.Force) {
    return fail("lego account/certs missing at " + opt.LegoPath +
                "; deploy Auto SSL once or sync .lego");
  }
  const LegoRequest request{.email = email,
                            .server = opt.Server,
                            .dnsProvider = provider,
                            .resolvers = opt.Resolvers,
                            .extraArgs = opt.ExtraArgs,
                            .domain = domain,
                            .path = opt.LegoPath,
                            .renewDays = opt.RenewDays,
                            .force = opt.Force,
                            .haveState = haveState};
  say(LegoPlan(*layout, request));
  std::vector<std::string> argv = LegoArgs(*layout, request);
  // RunProgram takes argv[0] as the program's path.
  argv.insert(argv.begin(), *lego);
  if (auto ran = RunProgram(argv, opt.WorkDir, out, err); !ran) {
    return fail("lego failed: " + ran.error().Message());
  }
  // lego exiting successfully is not enough; both files must exist afterwards.
  if (!fileExists(legoCert) || !fileExists(legoKey)) {
    return fail("lego finished but certificate files missing");
  }
  // Absent current files read as "", so a missing pair always counts as changed unless lego's
  // files are empty too.
  std::string currentCert = ReadWholeFile(opt.CertPath).value_or("");
  std::string currentKey = ReadWholeFile(opt.KeyPath).value_or("");
  auto newCert = ReadWholeFile(legoCert);
  if (!newCert) return fail("read lego cert: " + newCert.error().Message());
  auto newKey = ReadWholeFile(legoKey);
  if (!newKey) return fail("read lego key: " + newKey.error().Message());

  // Identical bytes mean nothing to install: info is reloaded for the record and the run ends with
  // code 0.
  if (*newCert == currentCert && *newKey == currentKey) {
    result.info = LoadInfo(opt.CertPath);
    result.Skipped = true;
    return finish(true, false, "lego completed; TLS files unchanged", 0);
  }
  if (auto st = InstallPair({opt.CertPath, opt.KeyPath}, *newCert, *newKey); !st) {
    return fail(st.error().Message());
  }
  result.info = LoadInfo(opt.CertPath);
  // Exit code 10 tells the scheduler the files were replaced and the server must restart to load
  // them.
  return finish(true, true,
                "certificate renewed; days_left=" + std::to_string(result.info.DaysLeft) +
                    " not_after=" + FormatRFC3339(result.info.NotAfter, TimeZone::kUTC),
                10);
}

}  // namespace quorvan::certrenew
