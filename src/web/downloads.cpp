// Release files: the download page, the file route, the administrators' upload and the
// publishing of files a deployment left in "dist".

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "http/forms.hpp"
#include "web/downloads.hpp"

namespace quorvan::web {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

// `List` builds its links with this prefix, and `File` strips it from the request path.
constexpr std::string_view kFilePrefix = "/download/f/";

// Keeps the text after the last '/' or '\': "a/b\c.exe" gives "c.exe", and "dir/" gives "".
std::string lastElement(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Reads `errno` at the time of the call, so it must run straight after the failing system call.
std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Copies the content (in memory, or in the file at `from`) to a temporary file of this
// upload's own next to the target and renames it over the target: readers see the old file
// or the new one, never part of one, and two uploads of one name never share a file.
Status storeRelease(const std::string& dir, std::string_view rawName, std::string_view data,
                    const std::string& from) {
  // Only the base name is used, so the target always lies directly in `dir`.
  const std::string name = lastElement(rawName);
  if (name.empty() || name == "." || name == "..") return Fail("نام فایل نامعتبر");
  const std::string target = (fs::path(dir) / name).string();
  std::string tmp = target + ".XXXXXX.tmp";
  // `mkstemps` fills in the XXXXXX and keeps the 4-character ".tmp" suffix. Half-written files
  // therefore end in ".tmp", which `List` skips.
  const int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return Fail(errnoText("create " + target + ".tmp"));
  Status copied;
  // `mkstemps` creates the file with mode 0600, so it is opened up to 0644 for readers.
  if (::fchmod(fd, 0644) != 0) copied = Fail(errnoText("chmod " + tmp));
  // Loops over partial writes and retries writes interrupted by a signal.
  const auto writeAll = [&](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(errnoText("write " + tmp));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
  // An empty `from` means the bytes are in `data`; otherwise they are copied from the file at
  // `from`.
  if (copied && from.empty()) copied = writeAll(data);
  if (copied && !from.empty()) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) copied = Fail(errnoText("open " + from));
    std::string buf(1 << 16, '\0');
    while (in >= 0 && copied) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) copied = Fail(errnoText("read " + from));
      // A read of 0 is end of file. A negative read has already been recorded in `copied`.
      if (n <= 0) break;
      copied = writeAll(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    if (in >= 0) ::close(in);
  }
  // The data is synced before the rename, so the renamed file never points at unwritten content.
  if (copied && ::fsync(fd) != 0) copied = Fail(errnoText("sync " + tmp));
  // The descriptor is closed whether or not the copy succeeded.
  const bool closed = ::close(fd) == 0;
  if (copied && !closed) copied = Fail(errnoText("close " + tmp));
  // On any failure the temporary is removed and the target is left as it was.
  if (!copied) {
    ::unlink(tmp.c_str());
    return copied;
  }
  // The temporary sits in the same directory as the target, so the rename replaces it in one step.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const Status failed = Fail(errnoText("rename " + tmp));
    ::unlink(tmp.c_str());
    return failed;
  }
  return {};
}

// Redirects to the admin page's releases section with an "ok" or "err" message.
Response toReleases(std::string_view key, std::string_view message) {
  return Response::Redirect(withMessage("/admin", key, message, "#releases"));
}

}  // namespace

// A missing or unreadable directory gives an empty list. Directories, dotfiles and ".tmp" files
// are skipped, an unreadable size becomes 0, and the result is sorted by name.
std::vector<DownloadItem> DownloadsArea::List() const {
  std::vector<DownloadItem> items;
  std::error_code ec;
  fs::directory_iterator it(cfg_.ReleasesDir, ec);
  if (ec) return items;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code dirEc;
    if (entry.is_directory(dirEc) || name.starts_with('.') || name.ends_with(".tmp")) continue;
    std::error_code sizeEc;
    const auto size = entry.file_size(sizeEc);
    items.push_back({name, std::string(kFilePrefix) + name,
                     sizeEc ? 0 : static_cast<std::int64_t>(size)});
  }
  std::sort(items.begin(), items.end(),
            [](const DownloadItem& a, const DownloadItem& b) { return a.Name < b.Name; });
  return items;
}

// Matches exact file names only. A binary that is absent leaves its slot empty.
ReleaseBins matchReleaseBins(const std::vector<DownloadItem>& items) {
  std::map<std::string, DownloadItem, std::less<>> byName;
  for (const auto& item : items) byName[item.Name] = item;
  const auto pick = [&](std::string_view name) -> std::optional<DownloadItem> {
    const auto it = byName.find(name);
    if (it == byName.end()) return std::nullopt;
    return it->second;
  };
  ReleaseBins bins;
  bins.LinuxAMD64 = pick("quorvan-linux-amd64");
  bins.LinuxARM64 = pick("quorvan-linux-arm64");
  bins.DarwinAMD64 = pick("quorvan-darwin-amd64");
  bins.DarwinARM64 = pick("quorvan-darwin-arm64");
  bins.WindowsAMD64 = pick("quorvan-windows-amd64.exe");
  return bins;
}

asio::awaitable<Response> DownloadsArea::Page(Request& request) {
  ShellView d = co_await shell_.PublicPage(request, "دانلود", "download");
  // A directory walk, so on the blocking pool like the uploads, never on an I/O thread.
  auto list = [this] { return List(); };
  const auto all = co_await blocking_.Run(std::move(list));
  DownloadPage page;
  page.Releases = matchReleaseBins(all);
  // Six files per page, chosen by the "p" query value. The platform binaries are matched against
  // the full list, not the shown page.
  std::tie(page.Downloads, page.DownloadsPage) = paginateSliceN(all, request, "p", 6);
  co_return shell_.Render("download.html", d, pageView(page));
}

Response DownloadsArea::File(const Request& request) const {
  std::string_view rest = request.Path();
  if (rest.starts_with(kFilePrefix)) rest.remove_prefix(kFilePrefix.size());
  const std::string name = lastElement(rest);
  // Rejects any name containing "..", besides the empty and dot names.
  if (name.empty() || name == "." || name == "/" || name.find("..") != std::string::npos) {
    return http::NotFound();
  }
  // A control character or a quote could not stand in the attachment header; no release
  // file has one.
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' || c == '\\'; })) {
    return http::NotFound();
  }
  const std::string path = (fs::path(cfg_.ReleasesDir) / name).string();
  struct stat st {};
  // A file that cannot be stat'ed, or that is a directory, gets 404.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return http::NotFound();
  http::Content content;
  content.size = static_cast<std::uint64_t>(st.st_size);
  content.contentType = "application/octet-stream";
  // The modification time is kept to whole seconds.
  content.modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec));
  content.slice = [path](std::uint64_t offset, std::uint64_t length) {
    return Response::File(path, offset, length, "application/octet-stream");
  };
  Response r = http::ServeContent(request, content);
  // The filter above keeps quotes and control characters out of this header.
  r.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return r;
}

asio::awaitable<Response> DownloadsArea::Upload(Request& request, store::User&) {
  std::error_code ec;
  // The releases directory is created first, and a failure is reported through the redirect.
  fs::create_directories(cfg_.ReleasesDir, ec);
  if (ec) co_return toReleases("err", ec.message());
  const std::string dir = cfg_.ReleasesDir;

  if (request.ContentType().starts_with("multipart/form-data")) {
    http::FormLimits limits;
    // Bodies and files may be up to 4 GiB. `memoryPerFile` is 200 MiB (200 × 1024 × 1024).
    limits.maxBody = std::uint64_t{4} << 30;
    limits.maxFileBytes = std::uint64_t{4} << 30;
    limits.memoryPerFile = 209715200;
    // A large release on a slow line takes longer than a form post.
    request.SetBodyTimeout(std::chrono::minutes(30));
    auto form = co_await http::ReadForm(request, limits);
    if (!form) co_return toReleases("err", form.error().Message());
    const http::FilePart* file = form->File("file");
    if (file == nullptr) co_return toReleases("err", "فایل انتخاب نشده");
    const std::string name = lastElement(file->FileName);
    if (name.empty() || name == "." || name == "..") co_return toReleases("err", "نام فایل نامعتبر");
    // A part spilled to disk is copied from its path; otherwise it is copied from `Data`.
    const std::string from = file->Spilled() ? file->Spill->Path() : std::string();
    // The job holds references to locals, which stay alive because the `co_await` waits for the
    // job to finish.
    auto job = [&dir, &name, file, &from] { return storeRelease(dir, name, file->Data, from); };
    const Status stored = co_await blocking_.Run(std::move(job));
    if (!stored) co_return toReleases("err", stored.error().Message());
    log_.Info("release uploaded", {{"name", name}, {"bytes", static_cast<std::int64_t>(file->Size)}});
    co_return toReleases("ok", "ذخیره روی سرور: " + name);
  }

  // A plain form publishes a file by name from "dist", a path relative to the working directory.
  auto form = co_await http::ReadForm(request);
  if (!form) co_return toReleases("err", form.error().Message());
  const std::string name = lastElement(form->Get("from_dist"));
  if (name.empty() || name == "." || name == "..") co_return toReleases("err", "فایل انتخاب نشده");
  const std::string from = (fs::path("dist") / name).string();
  // The file must be readable and not a directory.
  if (::access(from.c_str(), R_OK) != 0 || fs::is_directory(from, ec)) {
    co_return toReleases("err", "فایل dist پیدا نشد: " + name);
  }
  // Passing empty data with a non-empty `from` makes `storeRelease` copy from the file.
  auto job = [&dir, &name, &from] { return storeRelease(dir, name, {}, from); };
  const Status stored = co_await blocking_.Run(std::move(job));
  if (!stored) co_return toReleases("err", stored.error().Message());
  log_.Info("release published from dist", {{"name", name}});
  co_return toReleases("ok", "ذخیره روی سرور: " + name);
}

}  // namespace quorvan::web
