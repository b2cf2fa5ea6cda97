#pragma once
// The downloads area: the download page, the release files under /download/f/, the one-line
// installer scripts and the administrator's release upload. It is given the settings (the
// releases folder, the domain), the site shell, the blocking pool for file work and the log;
// nothing else of the portal.
//
// Threading: every method may run on any thread at once; the area keeps no state of its own.
// Lifetime: the settings, the shell, the pool and the logger outlive the area.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "log/logger.hpp"
#include "store/store.hpp"
#include "web/download_view.hpp"
#include "web/page_shell.hpp"

namespace quorvan::web {

class DownloadsArea {
 public:
  enum class InstallScript { kShell, kPowerShell, kCmd };

  DownloadsArea(const config::ServerConfig& cfg, PageShell& shell, BlockingPool& blocking,
                const log::Logger& log)
      : cfg_(cfg), shell_(shell), blocking_(blocking), log_(log) {}

  // GET /download.
  boost::asio::awaitable<http::Response> Page(http::Request& request);
  // GET /download/f/<name>: one release file, with ranges.
  http::Response File(const http::Request& request) const;
  // /install.sh, /install.ps1, /install.cmd (and under /download/).
  http::Response Installer(const http::Request& request, InstallScript which) const;
  // POST /api/admin/upload-release: a file, or one a deployment left in "dist".
  boost::asio::awaitable<http::Response> Upload(http::Request& request, store::User& admin);

  // The releases directory's files in name order (no directories, dot names or ".tmp"
  // leftovers); empty when it cannot be read. Blocks on the file system.
  std::vector<DownloadItem> List() const;
  // The origin the installer scripts download from, without a trailing "/".
  std::string InstallBaseURL(const http::Request& request) const;

 private:
  const config::ServerConfig& cfg_;
  PageShell& shell_;
  BlockingPool& blocking_;
  const log::Logger& log_;
};

// The five release files the installers and the download page know, by platform.
ReleaseBins matchReleaseBins(const std::vector<DownloadItem>& items);

// `origin` ("scheme://host") with anything beyond a host name's own characters in the host
// replaced by `domain`, and no trailing "/": safe inside quotes in a script or a URL.
std::string plainOrigin(std::string_view origin, std::string_view domain);

}  // namespace quorvan::web
