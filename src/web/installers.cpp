// The one-line installers: a shell script for Linux and macOS, a command-prompt script and a
// PowerShell script for Windows, each fetching the matching release file from this portal.

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "web/assets.hpp"
#include "web/downloads.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

bool plainHost(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
           c == '[' || c == ']';
  });
}

}  // namespace

std::string plainOrigin(std::string_view origin, std::string_view domain) {
  const auto sep = origin.find("://");
  const std::string scheme(origin.substr(0, sep));
  std::string host(sep == std::string_view::npos ? std::string_view() : origin.substr(sep + 3));
  while (!host.empty() && host.back() == '/') host.pop_back();
  // The host goes into scripts inside quotes; anything beyond a host name's own characters
  // is not trusted there, and the configured domain stands in.
  if (!plainHost(host)) host = domain;
  std::string base = scheme + "://" + host;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string DownloadsArea::InstallBaseURL(const Request& request) const {
  return plainOrigin(shell_.PublicOrigin(request), cfg_.Domain);
}

Response DownloadsArea::Installer(const Request& request, InstallScript which) const {
  if (request.Method() != "GET" && request.Method() != "HEAD") {
    Response r = Response::Plain(405, "method not allowed");
    r.Set("Allow", "GET, HEAD");
    return r;
  }
  std::string_view text = EmbeddedFile("files/install.sh");
  std::string type = "text/plain; charset=utf-8";
  std::string file = "install.sh";
  switch (which) {
    case InstallScript::kShell:
      type = "text/x-shellscript; charset=utf-8";
      break;
    case InstallScript::kPowerShell:
      text = EmbeddedFile("files/install.ps1");
      file = "install.ps1";
      break;
    case InstallScript::kCmd:
      text = EmbeddedFile("files/install.cmd");
      file = "install.cmd";
      break;
  }
  Response r = Response::Text(200, type, request.Method() == "HEAD" ? std::string()
                                                                     : ReplaceAll(text, "@BASE@", InstallBaseURL(request)));
  r.Set("Content-Disposition", "inline; filename=\"" + file + "\"");
  r.Set("Cache-Control", "no-cache");
  return r;
}

}  // namespace quorvan::web
