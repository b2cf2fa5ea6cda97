#include "certrenew/lego_cmd.hpp"

#include <sstream>

#include "common/program.hpp"

namespace quorvan::certrenew {
namespace {

// An option as help lists it: followed by a blank, a comma or the end of the line, so that
// "--renew-days" is not found inside "--renew-days-x".
bool listsOption(std::string_view help, std::string_view option) {
  for (std::size_t at = help.find(option); at != std::string_view::npos;
       at = help.find(option, at + 1)) {
    const std::size_t end = at + option.size();
    if (end == help.size() || help[end] == ' ' || help[end] == ',' || help[end] == '\n' ||
        help[end] == '\t') {
      return true;
    }
  }
  return false;
}

// The options both layouts share, in the order lego documents them.
std::vector<std::string> sharedOptions(const LegoRequest& r) {
  std::vector<std::string> args = {"--accept-tos", "--email", r.email};
  if (!r.server.empty()) args.insert(args.end(), {"--server", r.server});
  args.insert(args.end(), {"--dns", r.dnsProvider});
  for (const auto& resolver : r.resolvers) args.insert(args.end(), {"--dns.resolvers", resolver});
  args.insert(args.end(), {"--domains", r.domain, "--domains", "*." + r.domain, "--path", r.path});
  args.insert(args.end(), r.extraArgs.begin(), r.extraArgs.end());
  return args;
}

}  // namespace

std::optional<LegoLayout> LayoutFromHelp(std::string_view globalHelp, std::string_view runHelp) {
  // 4.x lists its account options among the global ones; 5.x moved them under `run`, beside
  // the renewal threshold that `run` took over from `renew`.
  if (listsOption(globalHelp, "--accept-tos")) return LegoLayout::kOptionsFirst;
  if (listsOption(runHelp, "--accept-tos") && listsOption(runHelp, "--renew-days")) {
    return LegoLayout::kRunFirst;
  }
  return std::nullopt;
}

quorvan::Result<LegoLayout> DetectLegoLayout(const std::string& bin, const std::string& dir) {
  auto help = [&](std::vector<std::string> argv) -> quorvan::Result<std::string> {
    std::ostringstream out, err;
    argv.insert(argv.begin(), bin);
    if (auto ran = RunProgram(argv, dir, out, err); !ran) {
      return Fail(bin + " --help: " + ran.error().Message());
    }
    return out.str() + err.str();
  };
  auto global = help({"--help"});
  if (!global) return Fail(global.error());
  auto run = help({"run", "--help"});
  if (!run) return Fail(run.error());
  if (auto layout = LayoutFromHelp(*global, *run)) return *layout;
  return Fail(bin +
              " is a lego whose options this program does not know: its help lists neither "
              "--accept-tos among the global options (lego 4) nor --renew-days under run (lego 5)");
}

std::vector<std::string> LegoArgs(LegoLayout layout, const LegoRequest& r) {
  std::vector<std::string> options = sharedOptions(r);
  const std::string days = std::to_string(r.renewDays);
  if (layout == LegoLayout::kRunFirst) {
    options.insert(options.begin(), "run");
    options.insert(options.end(), {"--renew-days", days});
    if (r.force) options.push_back("--renew-force");
    return options;
  }
  // 4.x `run` always obtains a new certificate; `renew` decides by lego's own certificate.
  if (r.haveState && !r.force) {
    options.insert(options.end(), {"renew", "--days", days});
  } else {
    options.push_back("run");
  }
  return options;
}

std::string LegoPlan(LegoLayout layout, const LegoRequest& r) {
  const std::string names = " for " + r.domain + " + *." + r.domain;
  const std::string days = std::to_string(r.renewDays);
  if (layout == LegoLayout::kOptionsFirst) {
    if (r.force) return "lego run (forced new certificate)" + names;
    if (r.haveState) return "lego renew --days " + days + names;
    return "lego run (fresh issue)" + names;
  }
  if (r.haveState) return "lego run --renew-days " + days + names;
  return "lego run (fresh issue)" + names;
}

}  // namespace quorvan::certrenew
