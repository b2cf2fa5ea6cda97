// Administrator routes served in process by the real Handler over a real store: the load
// figures, the certificate card, releases and the download routes.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "registry/registry.hpp"
#include "store/sqlite.hpp"
#include "testing/async.hpp"
#include "certrenew/info.hpp"
#include "http/values.hpp"
#include "web/handler.hpp"

namespace quorvan::web {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A multipart body with one file part (or, with an empty field, none).
std::string Multipart(const std::string& field, const std::string& filename,
                      const std::string& data, bool close = true) {
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n";
  if (!field.empty()) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
            filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  }
  if (close) body += "--XyZ--\r\n";
  return body;
}

const Request::HeaderList kMultipart = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};

// Standard output and error of a shell command line made of test-controlled text only.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(("timeout 120 sh -c '" + command + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Domain = "example.test";
    cfg_.PublicURLScheme = "http";
    cfg_.DataDir = (dir_.Path() / "data").string();
    cfg_.ReleasesDir = (dir_.Path() / "releases").string();
    fs::create_directories(cfg_.DataDir);
    fs::create_directories(proc_);
    auto db = store::Store::Open((dir_.Path() / "quorvan.db").string());
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    ASSERT_TRUE(db_->EnsurePlans(cfg_.BillingDefaults).has_value());
    ASSERT_TRUE(db_->EnsureAdmin("09120000000").has_value());
    HandlerOptions options;
    options.procRoot = proc_.string();
    auto h = Handler::New(cfg_, *db_, lister_, std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    handler_ = std::move(*h);
    handler_->Log = log::Logger::Discard();
    handler_->Mount(router_);
    admin_ = SessionFor("09120000000");
    user_ = SessionFor("09121111111");
  }

  std::string SessionFor(const std::string& phone) {
    auto user = db_->GetUserByPhone(phone);
    if (!user) user = db_->CreateUserPhone(phone, "سارا", "کاظمی", "user", "free");
    EXPECT_TRUE(user.has_value());
    auto session = db_->CreateSession(user->ID, std::chrono::hours(24));
    EXPECT_TRUE(session.has_value());
    return "quorvan_session=" + session->ID;
  }

  Response Serve(std::string method, std::string target, std::string cookie = {},
                 Request::HeaderList headers = {}, std::string body = {}) {
    headers.emplace_back("Host", "example.test");
    headers.emplace_back("Origin", "http://example.test");
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    asio::io_context ctx;
    auto run = [&]() -> asio::awaitable<Response> {
      Request r = Request::Make(std::move(method), std::move(target), std::move(headers),
                                std::move(body));
      co_return co_await router_.Serve(r);
    };
    return quorvan::testing::RunAsync(ctx, run(), 10);
  }

  e2e::TempDir dir_;
  fs::path proc_ = dir_.Path() / "proc";
  config::ServerConfig cfg_;
  std::unique_ptr<store::Store> db_;
  registry::Registry registry_{"example.test", "http"};
  RegistryLister lister_{registry_};
  std::unique_ptr<Handler> handler_;
  http::Router router_;
  std::string admin_, user_;
};

TEST_F(AdminTest, AdminRoutesRefuseVisitorsAndUsersForEveryMethod) {
  for (const char* target :
       {"/admin", "/admin/users/1", "/api/admin/users/1", "/api/admin/metrics",
        "/api/admin/upload-release", "/api/admin/plans/create", "/api/admin/site-contact"}) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
      for (const std::string& cookie : {std::string(), user_}) {
        SCOPED_TRACE(std::string(method) + " " + target + (cookie.empty() ? " visitor" : " user"));
        Response r = Serve(method, target, cookie);
        EXPECT_EQ(r.Status(), 403);
        EXPECT_EQ(r.Body(), "دسترسی ندارید\n");
      }
    }
  }
}

TEST_F(AdminTest, MetricsFromTheProcTreeAndTheDataDirectory) {
  WriteFile(proc_ / "loadavg", "0.25 0.50 0.75 1/100 42\n");
  WriteFile(proc_ / "uptime", "3600.5 100.0\n");
  WriteFile(proc_ / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  WriteFile(proc_ / "stat", "cpu 10 0 10 80 0\n");

  EXPECT_EQ(Serve("POST", "/api/admin/metrics", admin_).Body(), "method not allowed\n");
  Response r = Serve("GET", "/api/admin/metrics", admin_);
  ASSERT_EQ(r.Status(), 200) << r.Body();
  EXPECT_EQ(r.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Get("Cache-Control"), "no-store");
  auto j = nlohmann::json::parse(r.Body());
  EXPECT_DOUBLE_EQ(j["load5"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(j["uptime_sec"].get<double>(), 3600.5);
  EXPECT_EQ(j["mem_used"].get<std::uint64_t>(), 750u * 1024);
  EXPECT_DOUBLE_EQ(j["mem_percent"].get<double>(), 75.0);
  EXPECT_DOUBLE_EQ(j["cpu_percent"].get<double>(), 0.0);  // the fixture does not move
  EXPECT_EQ(j["disk_path"], cfg_.DataDir);
  EXPECT_GT(j["disk_total"].get<std::uint64_t>(), 0u);

  // No data directory configured: the root file system is measured.
  cfg_.DataDir.clear();
  j = nlohmann::json::parse(Serve("GET", "/api/admin/metrics", admin_).Body());
  EXPECT_EQ(j["disk_path"], "/");
}

std::vector<std::string> DirNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(AdminTest, DownloadPageListsReleasesWithTabsAndPager) {
  const fs::path rel = cfg_.ReleasesDir;
  fs::create_directories(rel / "subdir");
  WriteFile(rel / "quorvan-linux-amd64", "ELF");
  WriteFile(rel / ".hidden", "x");
  WriteFile(rel / "quorvan-linux-amd64.abc123.tmp", "half");

  Response page = Serve("GET", "/download");
  ASSERT_EQ(page.Status(), 200);
  const std::string& html = page.Body();
  EXPECT_NE(html.find("curl -fsSL http://example.test/download/install.sh | sh"), std::string::npos);
  EXPECT_NE(html.find("quorvan-darwin-arm64</bdi> را بارگذاری کند"), std::string::npos);
  EXPECT_NE(html.find("quorvan-windows-amd64.exe</bdi> را بارگذاری کند"), std::string::npos);
  EXPECT_EQ(html.find("install.cmd -o"), std::string::npos);
  EXPECT_NE(html.find("href=\"/download/f/quorvan-linux-amd64\""), std::string::npos);
  EXPECT_NE(html.find("3 B"), std::string::npos);
  for (const char* hidden : {".hidden", ".tmp\"", "subdir"}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(html.find(hidden), std::string::npos);
  }
  auto bins = matchReleaseBins(handler_->listDownloads(Request::Make("GET", "/")));
  EXPECT_TRUE(bins.HasLinux());
  EXPECT_FALSE(bins.HasDarwin());
  EXPECT_FALSE(bins.HasWindows());

  for (int i = 1; i <= 6; ++i) WriteFile(rel / ("extra-" + std::to_string(i)), "y");
  const std::string first = Serve("GET", "/download").Body();
  const std::string second = Serve("GET", "/download?p=2").Body();
  EXPECT_NE(first.find("صفحه 1 از 2 · 7 مورد"), std::string::npos);
  EXPECT_NE(first.find("/download/f/extra-6"), std::string::npos);
  EXPECT_EQ(first.find("/download/f/quorvan-linux-amd64\""), std::string::npos);
  EXPECT_NE(second.find("صفحه 2 از 2 · 7 مورد"), std::string::npos);
  EXPECT_NE(second.find("/download/f/quorvan-linux-amd64\""), std::string::npos);
  EXPECT_EQ(second.find("/download/f/extra-1"), std::string::npos);
}

TEST_F(AdminTest, DownloadRouteServesReleaseFilesOnly) {
  const fs::path rel = cfg_.ReleasesDir;
  fs::create_directories(rel / "dir");
  WriteFile(rel / "quorvan-linux-amd64", "0123456789");
  WriteFile(rel / ".dotfile", "dot");
  WriteFile(dir_.Path() / "secret", "top secret");
  WriteFile(rel / "..x", "dots");

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/download/f/quorvan-linux-amd64", 200, "0123456789"},
      {"/download/f/any/depth/quorvan-linux-amd64", 200, "0123456789"},  // last element only
      {"/download/f/.dotfile", 200, "dot"},
      {"/download/f/", 404, "404 page not found\n"},
      {"/download/f/.", 404, "404 page not found\n"},
      {"/download/f/..", 404, "404 page not found\n"},
      {"/download/f/../secret", 404, "404 page not found\n"},
      {"/download/f/%2e%2e%2fsecret", 404, "404 page not found\n"},
      {"/download/f/..%2Fsecret", 404, "404 page not found\n"},
      {"/download/f/..x", 404, "404 page not found\n"},
      {"/download/f/dir", 404, "404 page not found\n"},
      {"/download/f/nope", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = Serve("GET", c.target);
    EXPECT_EQ(r.Status(), c.status);
    const std::string body = r.BodyKind() == Response::Kind::kFile
                                 ? ReadFile(r.FilePath()).substr(r.FileOffset(), *r.Length())
                                 : r.Body();
    EXPECT_EQ(body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.Get("Content-Type"), "application/octet-stream");
      EXPECT_TRUE(r.Get("Content-Disposition").starts_with("attachment; filename=\""));
      EXPECT_FALSE(r.Get("Last-Modified").empty());
      EXPECT_TRUE(fs::path(r.FilePath()).parent_path() == rel);
    }
  }
  Response part = Serve("GET", "/download/f/quorvan-linux-amd64", {}, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.Status(), 206);
  EXPECT_EQ(part.FileOffset(), 2u);
  EXPECT_EQ(*part.Length(), 3u);
  EXPECT_EQ(part.Get("Content-Disposition"), "attachment; filename=\"quorvan-linux-amd64\"");
}

TEST_F(AdminTest, UploadStoresUnderTheLastNameAndRefusesBadForms) {
  const fs::path rel = cfg_.ReleasesDir;
  const auto upload = [&](const std::string& body, Request::HeaderList headers = kMultipart) {
    return Serve("POST", "/api/admin/upload-release", admin_, std::move(headers), body);
  };
  struct Case {
    std::string name, body;
    std::string location;
  };
  const Case cases[] = {
      {"directory parts", Multipart("file", "../../x/quorvan-linux-amd64", "v1"),
       "/admin?ok=" + http::QueryEscape("ذخیره روی سرور: quorvan-linux-amd64") + "#releases"},
      {"nested parts", Multipart("file", "a/b/quorvan-windows-amd64.exe", "w1"),
       "/admin?ok=" + http::QueryEscape("ذخیره روی سرور: quorvan-windows-amd64.exe") + "#releases"},
      {"no file", Multipart("", "", ""),
       "/admin?err=" + http::QueryEscape("فایل انتخاب نشده") + "#releases"},
      {"other field", Multipart("upload", "a.bin", "x"),
       "/admin?err=" + http::QueryEscape("فایل انتخاب نشده") + "#releases"},
      {"dot dot", Multipart("file", "..", "x"),
       "/admin?err=" + http::QueryEscape("نام فایل نامعتبر") + "#releases"},
      {"dot", Multipart("file", "a/.", "x"),
       "/admin?err=" + http::QueryEscape("نام فایل نامعتبر") + "#releases"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = upload(c.body);
    EXPECT_EQ(r.Status(), 302);
    EXPECT_EQ(r.Get("Location"), c.location);
  }
  EXPECT_EQ(DirNames(rel), (std::vector<std::string>{"quorvan-linux-amd64", "quorvan-windows-amd64.exe"}));
  EXPECT_EQ(ReadFile(rel / "quorvan-linux-amd64"), "v1");
  EXPECT_EQ(fs::status(rel / "quorvan-linux-amd64").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(ReadFile(dir_.Path() / "x" / "quorvan-linux-amd64"), "");

  // A body cut off before its closing delimiter fails and changes nothing.
  Response cut = upload(Multipart("file", "quorvan-linux-amd64", "v2-partial", false));
  EXPECT_TRUE(cut.Get("Location").starts_with("/admin?err="));
  EXPECT_TRUE(cut.Get("Location").ends_with("#releases"));
  EXPECT_EQ(ReadFile(rel / "quorvan-linux-amd64"), "v1");
  EXPECT_EQ(DirNames(rel).size(), 2u);

  EXPECT_EQ(Serve("GET", "/api/admin/upload-release", admin_).Body(), "method\n");

  // Files a deployment placed in ./dist.
  const fs::path cwd = fs::current_path();
  fs::create_directories(dir_.Path() / "dist");
  WriteFile(dir_.Path() / "dist" / "quorvan-darwin-arm64", "mac");
  fs::current_path(dir_.Path());
  const Request::HeaderList urlencoded = {{"Content-Type", "application/x-www-form-urlencoded"}};
  Response ok = upload("from_dist=..%2Fdist%2Fquorvan-darwin-arm64", urlencoded);
  Response missing = upload("from_dist=nothing-here", urlencoded);
  Response empty = upload("from_dist=..", urlencoded);
  fs::current_path(cwd);
  EXPECT_EQ(ok.Get("Location"),
            "/admin?ok=" + http::QueryEscape("ذخیره روی سرور: quorvan-darwin-arm64") + "#releases");
  EXPECT_EQ(ReadFile(rel / "quorvan-darwin-arm64"), "mac");
  EXPECT_EQ(missing.Get("Location"),
            "/admin?err=" + http::QueryEscape("فایل dist پیدا نشد: nothing-here") + "#releases");
  EXPECT_EQ(empty.Get("Location"), "/admin?err=" + http::QueryEscape("فایل انتخاب نشده") + "#releases");

  // A releases directory that cannot be created.
  fs::remove_all(rel);
  WriteFile(rel, "not a directory");
  Response blocked = upload(Multipart("file", "quorvan-linux-amd64", "v3"));
  EXPECT_TRUE(blocked.Get("Location").starts_with("/admin?err="));
  EXPECT_EQ(ReadFile(rel), "not a directory");
}

TEST_F(AdminTest, SimultaneousUploadsOfOneNameNeverTear) {
  const fs::path rel = cfg_.ReleasesDir;
  const fs::path target = rel / "quorvan-linux-amd64";
  // Large enough that both copies overlap on the blocking pool.
  const std::string a(3 << 20, 'a'), b(3 << 20, 'b');
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    asio::io_context ctx;
    auto one = [&](const std::string& data) -> asio::awaitable<Response> {
      Request::HeaderList headers = kMultipart;
      headers.emplace_back("Host", "example.test");
      headers.emplace_back("Origin", "http://example.test");
      headers.emplace_back("Cookie", admin_);
      Request r = Request::Make("POST", "/api/admin/upload-release", std::move(headers),
                                Multipart("file", "quorvan-linux-amd64", data));
      co_return co_await router_.Serve(r);
    };
    auto both = [&]() -> asio::awaitable<std::pair<Response, Response>> {
      auto ex = co_await asio::this_coro::executor;
      auto fa = asio::co_spawn(ex, one(a), asio::use_awaitable);
      auto fb = asio::co_spawn(ex, one(b), asio::use_awaitable);
      Response ra = co_await std::move(fa);
      Response rb = co_await std::move(fb);
      co_return std::pair{std::move(ra), std::move(rb)};
    };
    auto [ra, rb] = quorvan::testing::RunAsync(ctx, both(), 2);
    EXPECT_TRUE(ra.Get("Location").starts_with("/admin?ok=")) << ra.Get("Location");
    EXPECT_TRUE(rb.Get("Location").starts_with("/admin?ok=")) << rb.Get("Location");
    const std::string got = ReadFile(target);
    EXPECT_TRUE(got == a || got == b) << "torn file of " << got.size() << " bytes";
    EXPECT_EQ(DirNames(rel), std::vector<std::string>{"quorvan-linux-amd64"});
  }
}

TEST_F(AdminTest, InstallerScriptsHeadersMethodsAndBaseURL) {
  struct Case {
    std::string path, type, disposition;
  };
  const Case cases[] = {
      {"/install.sh", "text/x-shellscript; charset=utf-8", "inline; filename=\"install.sh\""},
      {"/download/install.sh", "text/x-shellscript; charset=utf-8", "inline; filename=\"install.sh\""},
      {"/install.ps1", "text/plain; charset=utf-8", "inline; filename=\"install.ps1\""},
      {"/download/install.ps1", "text/plain; charset=utf-8", "inline; filename=\"install.ps1\""},
      {"/install.cmd", "text/plain; charset=utf-8", "inline; filename=\"install.cmd\""},
      {"/download/install.cmd", "text/plain; charset=utf-8", "inline; filename=\"install.cmd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = Serve("GET", c.path);
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(r.Get("Content-Type"), c.type);
    EXPECT_EQ(r.Get("Content-Disposition"), c.disposition);
    EXPECT_EQ(r.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(r.Body().find('\r'), std::string::npos);
    EXPECT_NE(r.Body().find("http://example.test/download/install."), std::string::npos);
    Response head = Serve("HEAD", c.path);
    EXPECT_EQ(head.Status(), 200);
    EXPECT_EQ(head.Get("Content-Type"), c.type);
    EXPECT_TRUE(head.Body().empty());
    Response post = Serve("POST", c.path);
    EXPECT_EQ(post.Status(), 405);
    EXPECT_EQ(post.Body(), "method not allowed\n");
  }

  // The host as the request names it, without trailing slashes; a host with anything else in
  // it is replaced by the configured domain.
  const auto baseFor = [&](const std::string& host) {
    return handler_->installBaseURL(Request::Make("GET", "/install.sh", {{"Host", host}}));
  };
  EXPECT_EQ(baseFor("portal.example:8443"), "http://portal.example:8443");
  EXPECT_EQ(baseFor("[::1]:80"), "http://[::1]:80");
  EXPECT_EQ(baseFor("evil.example/'$(reboot)'"), "http://example.test");
  EXPECT_EQ(baseFor("a b"), "http://example.test");
  EXPECT_EQ(baseFor(""), "http://example.test");
}

TEST_F(AdminTest, WindowsScriptsCarryTheirSteps) {
  const std::string cmd = Serve("GET", "/download/install.cmd").Body();
  const std::string ps1 = Serve("GET", "/download/install.ps1").Body();
  const std::string sh = Serve("GET", "/download/install.sh").Body();
  struct Case {
    const std::string* script;
    std::string line;
  };
  const Case cases[] = {
      {&cmd, "@echo off\nsetlocal EnableDelayedExpansion\n"},
      {&cmd, "\nset \"BASE_URL=http://example.test\"\n"},
      {&cmd, "\nset \"DIR=%LOCALAPPDATA%\\Quorvan\"\n"},
      {&cmd, "  echo quorvan install: need curl.exe ^(Windows 10+^)\n  exit /b 1\n"},
      {&cmd, "if /I \"%PROCESSOR_ARCHITECTURE%\"==\"ARM64\" set \"ARCH=arm64\"\n"},
      {&cmd, "if /I \"%PROCESSOR_ARCHITEW6432%\"==\"ARM64\" set \"ARCH=arm64\"\n"},
      {&cmd, "set \"ASSET=quorvan-windows-%ARCH%.exe\"\nset \"URL=%BASE_URL%/download/f/%ASSET%\"\n"},
      {&cmd, "echo Quorvan: downloading %ASSET%...\necho Downloading %ASSET% from %URL%\n"},
      {&cmd, "echo quorvan install: cannot create !DIR!\n"},
      {&cmd, "echo quorvan install: binary missing for windows/!ARCH! ^(404?^). Files: !BASE_URL!/download\n"},
      {&cmd, "echo quorvan install: download failed\n"},
      {&cmd, "echo Added to user PATH: !DIR!\n"},
      {&cmd, "echo quorvan install: could not update user PATH; add manually: !DIR!\n"},
      {&cmd, "echo Installed: %DEST%\n\"%DEST%\" version 2>nul\n"},
      {&cmd, "echo Done. Next: quorvan client — docs: %BASE_URL%/docs\n"},
      {&cmd, "REM Do not use the Linux/macOS install.sh on Windows.\n"},
      {&ps1, "$ErrorActionPreference = \"Stop\"\n"},
      {&ps1, "[Net.SecurityProtocolType]::Tls12 } catch {}\n"},
      {&ps1, "$BaseUrl = \"http://example.test\"\n"},
      {&ps1, "default { throw \"unsupported arch ($rawArch)\" }"},
      {&ps1, "$asset = \"quorvan-windows-$arch.exe\"\n$url = \"$BaseUrl/download/f/$asset\"\n"},
      {&ps1, "$dir = Join-Path $env:LOCALAPPDATA \"Quorvan\"\n$dest = Join-Path $dir \"quorvan.exe\"\n"},
      {&ps1, "Write-Host \"Quorvan: downloading $asset…\"\nWrite-Host \"Downloading $asset from $url\"\n"},
      {&ps1, "throw \"binary missing for windows/$arch. Files: $BaseUrl/download. $($first.Exception.Message)\""},
      {&ps1, "Write-Host \"Added to user PATH: $dir\"\n"},
      {&ps1, "$env:Path = \"$dir;$env:Path\"\n"},
      {&ps1, "Write-Host \"Installed: $dest\"\ntry { & $dest version } catch {}\n"},
      {&ps1, "Write-Host \"Done. Next: quorvan client — docs: $BaseUrl/docs\"\n"},
      {&ps1, "# Usage: irm http://example.test/download/install.ps1 | iex\n"},
      {&sh, "#!/bin/sh\n"},
      {&sh, "\nset -eu\n\nBASE_URL='http://example.test'\nBIN_NAME=\"quorvan\"\n"},
      {&sh, "err \"need curl or wget\""},
      {&sh, "err \"unsupported arch ($machine)\""},
      {&sh, "say \"Done. Next: quorvan client — docs: $BASE_URL/docs\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_NE(c.script->find(c.line), std::string::npos);
  }
  EXPECT_TRUE(sh.starts_with("#!/bin/sh\n"));
  EXPECT_TRUE(cmd.starts_with("@echo off\n"));
}

TEST_F(AdminTest, CertificateCardStatesAndLastRenewal) {
  const fs::path cert = dir_.Path() / "cert.pem";
  const fs::path status = fs::path(cfg_.DataDir) / "ssl-renew-status.json";
  cfg_.TLSCert = cert.string();
  const auto page = [&] { return Serve("GET", "/admin", admin_).Body(); };
  const auto has = [](const std::string& html, const std::string& text) {
    return html.find(text) != std::string::npos;
  };

  // Missing file: the chip says so, the error box gives the reason, no renewal row.
  std::string html = page();
  EXPECT_TRUE(has(html, "<span class=\"chip chip-off\">یافت نشد</span>"));
  EXPECT_TRUE(has(html, "فایل گواهی خوانده نشد: <bdi>open " + cert.string())) << html;
  EXPECT_FALSE(has(html, "آخرین بررسی تمدید"));

  // Eleven days from issue: ten whole days left a moment later.
  const std::string made = Shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 11 "
      "-subj /CN=example.test/O=Test -addext subjectAltName=DNS:example.test,DNS:*.example.test "
      "-keyout " + (dir_.Path() / "key.pem").string() + " -out " + cert.string());
  ASSERT_TRUE(fs::exists(cert)) << made;
  html = page();
  EXPECT_TRUE(has(html, "<span class=\"chip chip-warn\">نزدیک انقضا</span>")) << html;
  EXPECT_TRUE(has(html, "(10 روز مانده)"));
  EXPECT_TRUE(has(html, "example.test, *.example.test"));
  EXPECT_TRUE(has(html, "هنوز تایمر روزانه اجرا نشده"));

  struct Case {
    std::string file, want;
  };
  const Case cases[] = {
      {R"({"time":"2026-03-01T10:00:00.5Z","ok":false,"renewed":false,"message":"lego <failed>","days_left":10})",
       "<span class=\"chip chip-ember\">ناموفق</span><div class=\"muted\">lego &lt;failed&gt;</div>"},
      {R"({"time":"2026-03-01T10:00:00Z","ok":true,"renewed":true,"message":"renewed","days_left":89})",
       "<span class=\"chip chip-ok\">تمدید شد</span>"},
      {R"({"time":"2026-03-01T10:00:00Z","ok":true,"renewed":false,"message":"skipped","days_left":40})",
       "<span class=\"chip chip-off\">بدون تمدید</span>"},
      {"{not json", "هنوز تایمر روزانه اجرا نشده"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(status, c.file);
    EXPECT_TRUE(has(page(), c.want));
  }

  // A certificate that expired twelve hours ago has 0 whole days left: still "expiring".
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(certrenew::daysUntil(now - std::chrono::hours(12), now), 0);
  EXPECT_EQ(certChipClass("odd"), "chip chip-off");
}

// The shell installer for real: the built program is uploaded as the Linux release through
// the running server, then `sh` runs the script the server hands out and installs it.
TEST(InstallerE2E, ShellScriptInstallsTheUploadedRelease) {
  e2e::TempDir dir;
  auto env = e2e::TestServerEnv(dir.Path());
  std::string session;
  {
    auto db = store::Store::Open((dir.Path() / "data" / "quorvan.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    auto admin = (*db)->CreateUserPhone("09120000000", "مدیر", "سامانه", "admin", "free");
    ASSERT_TRUE(admin.has_value());
    auto s = (*db)->CreateSession(admin->ID, std::chrono::hours(1));
    ASSERT_TRUE(s.has_value());
    session = s->ID;
    (*db)->Close();
  }
  e2e::ServerProcess server(dir.Path(), env);
  ASSERT_TRUE(server.WaitReady()) << server.Output();
  const e2e::Ports ports = server.BoundPorts();
  const std::string origin = "http://127.0.0.1:" + std::to_string(ports.publicPort);

  const std::string uploaded = Shell(
      "curl -sS -o /dev/null -w \"%{http_code} %{redirect_url}\" -H \"Origin: " + origin +
      "\" -H \"Cookie: quorvan_session=" + session + "\" -F \"file=@" + QUORVAN_BIN +
      ";filename=quorvan-linux-amd64\" " + origin + "/api/admin/upload-release");
  EXPECT_TRUE(uploaded.starts_with("302 ")) << uploaded;
  EXPECT_NE(uploaded.find("ok="), std::string::npos) << uploaded;

  const std::string bin = (dir.Path() / "home" / "bin").string();
  const std::string installed = Shell(
      "curl -fsS " + origin + "/download/install.sh | env HOME=" + (dir.Path() / "home").string() +
      " QUORVAN_INSTALL_DIR=" + bin + " PATH=" + bin + ":/usr/bin:/bin sh");
  const std::string version = Shell(std::string(QUORVAN_BIN) + " version");
  ASSERT_FALSE(version.empty());
  EXPECT_NE(installed.find("Downloading quorvan-linux-amd64 from " + origin +
                           "/download/f/quorvan-linux-amd64\n"),
            std::string::npos)
      << installed;
  EXPECT_NE(installed.find("Installed: " + bin + "/quorvan\n"), std::string::npos) << installed;
  EXPECT_NE(installed.find(version), std::string::npos) << installed;
  EXPECT_NE(installed.find("Done. Next: quorvan client — docs: " + origin + "/docs\n"),
            std::string::npos)
      << installed;
  EXPECT_EQ(installed.find("not in PATH"), std::string::npos) << installed;
  // The installed program runs from the search path.
  EXPECT_EQ(Shell("env PATH=" + bin + ":/usr/bin:/bin quorvan version"), version);
  EXPECT_EQ(Shell("cmp " + bin + "/quorvan " + QUORVAN_BIN + " && echo same"), "same\n");
}

}  // namespace
}  // namespace quorvan::web
