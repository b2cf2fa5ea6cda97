#pragma once
// The view model of the download page: the release files, a page of them, and per platform the
// files the installers can fetch.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "web/paginate.hpp"
#include "web/view.hpp"

namespace quorvan::web {

struct DownloadItem {
  std::string Name;
  std::string Href;
  std::int64_t Size = 0;
};

struct ReleaseBins {
  std::optional<DownloadItem> LinuxAMD64, LinuxARM64, DarwinAMD64, DarwinARM64, WindowsAMD64;
  bool HasLinux() const { return LinuxAMD64 || LinuxARM64; }
  bool HasDarwin() const { return DarwinAMD64 || DarwinARM64; }
  bool HasWindows() const { return WindowsAMD64.has_value(); }
};

struct DownloadPage {
  std::vector<DownloadItem> Downloads;
  PageInfo DownloadsPage;
  ReleaseBins Releases;
};

// One release file as the lists show it (name, link, size when known).
ViewData downloadItem(const DownloadItem& item);
void fill(ViewData& v, const DownloadPage& page, std::chrono::system_clock::time_point now);

}  // namespace quorvan::web
