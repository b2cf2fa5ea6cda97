/*
 * Fills the download page's view: one page of the release files plus, per platform, the installer
 * binaries found among them. `downloadItem` also builds the rows of the dashboard's releases list.
 */
#include "web/download_view.hpp"

#include "web/format.hpp"

namespace quorvan::web {

ViewData downloadItem(const DownloadItem& item) {
  ViewData v;
  v.set("name", item.Name);
  v.set("href", item.Href);
  // A size of zero leaves the key unset. `DownloadsArea::List` also reports zero when it could not
  // read a file's size.
  if (item.Size > 0) v.set("size", formatBytes(item.Size));
  return v;
}

void fill(ViewData& v, const DownloadPage& page, std::chrono::system_clock::time_point) {
  v.set("downloads", listOf(page.Downloads, downloadItem));
  v.set("downloadsPage", pageInfo(page.DownloadsPage));
  const ReleaseBins& r = page.Releases;
  // Keeps only the items that exist, in the order given. Because the result is a list-typed value,
  // a platform with no binaries is still an empty list.
  const auto platform = [](std::initializer_list<const std::optional<DownloadItem>*> items) {
    ViewData l{ViewData::type::list};
    for (const auto* item : items) {
      if (item->has_value()) l.push_back(downloadItem(**item));
    }
    return l;
  };
  ViewData rel;
  rel.set("hasLinux", r.HasLinux());
  rel.set("hasDarwin", r.HasDarwin());
  rel.set("hasWindows", r.HasWindows());
  rel.set("linux", platform({&r.LinuxAMD64, &r.LinuxARM64}));
  rel.set("darwin", platform({&r.DarwinAMD64, &r.DarwinARM64}));
  rel.set("windows", platform({&r.WindowsAMD64}));
  v.set("rel", rel);
}

}  // namespace quorvan::web
