#pragma once
// lego's command line. Two layouts are in use: lego 4.x (Debian 12 ships 4.9.1) takes its
// options before the command (`lego --email E --dns P … run`, `… renew --days N`), lego 5.x
// takes them after `run` and renews through `run --renew-days N`. Which one a binary takes is
// read from its own help (its version line may say just "dev"); both are built from one list of
// options.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvan::certrenew {

enum class LegoLayout {
  kOptionsFirst,  // 4.x: lego [options] run | renew --days N
  kRunFirst,      // 5.x: lego run [options] --renew-days N [--renew-force]
};

// What ssl-renew asks of lego.
struct LegoRequest {
  std::string email;
  std::string server;       // ACME directory URL; empty: lego's default
  std::string dnsProvider;  // lego's provider code
  std::vector<std::string> resolvers;  // host:port each; empty: the system's
  std::vector<std::string> extraArgs;  // more options, placed with ours
  std::string domain;                  // certified with its wildcard
  std::string path;                    // lego's state directory
  int renewDays = 30;
  bool force = false;     // a new certificate whatever lego's own has left
  bool haveState = false;  // lego already holds a certificate for the domain
};

// The layout that help texts show: `globalHelp` from `lego --help`, `runHelp` from
// `lego run --help`. None when neither layout shows.
std::optional<LegoLayout> LayoutFromHelp(std::string_view globalHelp, std::string_view runHelp);

// Asks the lego at `bin` for its help (run in `dir`). Fails, naming the binary, when it cannot
// be run or its help shows neither layout.
quorvan::Result<LegoLayout> DetectLegoLayout(const std::string& bin, const std::string& dir);

// The arguments after the program name.
std::vector<std::string> LegoArgs(LegoLayout layout, const LegoRequest& request);

// The progress line that says what lego is asked to do, without "ssl-renew: ".
std::string LegoPlan(LegoLayout layout, const LegoRequest& request);

}  // namespace quorvan::certrenew
