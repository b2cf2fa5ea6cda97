/*
 * Talks to an S3-compatible bucket over libcurl with Signature V4 signing: it checks the
 * configuration, checks for the bucket or creates it, lists the keys under a prefix page by page,
 * uploads from a stream and downloads to a stream or a file. Client::New normalizes the config,
 * refuses layouts that could serve backups publicly, and builds the bucket's base URL only when
 * endpoint, both keys and bucket are all set; without that base each call fails as not configured,
 * except EnsureBucket, which does nothing. Every request takes the same path: prepare, then
 * headers and callbacks, then run or perform. perform collects a bounded answer and turns a status
 * outside 2xx into an error. Backup keys live under backupPrefix_, which defaults to "backups/".
 */
#include "arvan/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "curl/easy.hpp"
#include "arvan/s3_xml.hpp"

namespace quorvan::arvan {

namespace {

// Returned by reads and listings when no base URL was built; uploads return the longer text that
// names the settings needed.
constexpr std::string_view kNotConfigured = "Arvan S3 is not configured";
constexpr std::string_view kNotConfiguredUpload =
    "Arvan S3 is not configured (Access/Secret/Endpoint/Bucket)";
// SHA-256 of an empty body: requests without one are signed over it. Uploads are streamed, so
// their body is declared unsigned (the signature still covers every header and the key).
constexpr std::string_view kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Answers we read into memory (listings, errors) are small; a larger one is refused.
constexpr std::size_t kMaxBody = 16 << 20;

// The six characters isspace accepts in the C locale, compared directly.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the argument, so the caller's text must outlive it; " \tbucket\n" gives
// "bucket".
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 3986 percent-encoding of everything but the unreserved characters (and "/" in a path):
// the form Signature V4 signs, so the request line and the signed text agree.
std::string encode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte is handled on its own, so a two-byte UTF-8 "é" becomes "%C3%A9"; "a b/c" gives
  // "a%20b/c" with keepSlash and "a%20b%2Fc" without.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble, then low nibble: a space (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// host, host:port or [v6]:port, nothing else.
Status checkHost(std::string_view host) {
  auto refuse = [&](std::string_view why) {
    return Fail("invalid endpoint \"" + std::string(host) + "\": " + std::string(why));
  };
  if (host.empty()) return refuse("no host");
  // Refusing path, query, fragment, user-info, backslash, whitespace and control characters keeps
  // the endpoint from adding anything but a host and port to the URL New builds.
  for (char c : host) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || isSpace(c) ||
        static_cast<unsigned char>(c) < 0x20) {
      return refuse("only a host and an optional port are allowed");
    }
  }
  std::string_view port;
  // The text inside the brackets is not checked; after "]" only ":port" may follow, so
  // "[::1]:9000" yields port "9000" and "[::1]x" is refused.
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return refuse("unclosed [");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return refuse("text after ]");
      port = rest.substr(1);
      if (port.empty()) return refuse("empty port");
    }
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (colon == 0) return refuse("no host");
    port = host.substr(colon + 1);
    if (port.empty()) return refuse("empty port");
  }
  if (!port.empty()) {
    int value = 0;
    for (char c : port) {
      // The value is checked after each digit, so it never overflows: "65536" fails on its last
      // digit. After the loop, "0" and "00" are refused.
      if (c < '0' || c > '9' || (value = value * 10 + (c - '0')) > 65535) {
        return refuse("bad port");
      }
    }
    if (value == 0) return refuse("bad port");
  }
  return {};
}

// A libcurl write callback that returns less than size*n aborts the transfer, so an answer larger
// than kMaxBody (16 MiB) ends the request instead of growing the string.
size_t collect(char* data, size_t size, size_t n, void* userp) {
  auto* body = static_cast<std::string*>(userp);
  if (body->size() + size * n > kMaxBody) return 0;
  body->append(data, size * n);
  return size * n;
}

// Keeps the handle, the header list, the call options and the answer together. The header list is
// attached only in run, so headers appended after prepare are still sent.
struct Request {
  curl::Easy easy;
  curl::StringList headers;
  curl::CallOptions call;
  std::string body;  // the answer, unless streamed elsewhere
  CURL* handle() const { return easy.get(); }
};

// A signed request to `url` with `method`.
Result<Request> prepare(std::stop_token stop, const Config& cfg, const std::string& url,
                        const char* method) {
  // Any option that fails to set ends preparation with that option's error.
  auto easy = curl::Easy::New();
  if (!easy) return Fail(easy.error());
  Request req{std::move(*easy), {}, {}, {}};
  // No overall limit (a large backup takes what it takes), but a dead peer is not waited for
  // for ever.
  req.call.connectTimeout = std::chrono::seconds(30);
  req.call.stop = std::move(stop);
  req.call.caFile = cfg.CAFile;
  curl::Easy& e = req.easy;
  // libcurl signs every request itself (provider aws:amz, region us-east-1, service s3) with the
  // access and secret key passed as user name and password. A transfer slower than 1 byte/s for
  // 120 s is aborted.
  for (Status s : {e.Set(CURLOPT_URL, url.c_str()), e.Set(CURLOPT_CUSTOMREQUEST, method),
                   // Keys may hold "." and ".." segments: names, not paths to tidy.
                   e.Set(CURLOPT_PATH_AS_IS, 1L), e.Set(CURLOPT_PROTOCOLS_STR, "http,https"),
                   e.Set(CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3"),
                   e.Set(CURLOPT_USERNAME, cfg.AccessKey.c_str()),
                   e.Set(CURLOPT_PASSWORD, cfg.SecretKey.c_str()),
                   e.Set(CURLOPT_LOW_SPEED_LIMIT, 1L), e.Set(CURLOPT_LOW_SPEED_TIME, 120L)}) {
    if (!s) return Fail(s.error());
  }
  return req;
}

// Runs the transfer as set up; a stop requested before it starts sends nothing.
Status run(Request& req) {
  // A stop requested before this point makes the call fail with kind kCanceled, and nothing is
  // sent.
  if (req.call.stop.stop_requested()) {
    return Fail(std::string(curl::kCanceledText), ErrorKind::kCanceled);
  }
  if (req.headers.get() != nullptr) curl_easy_setopt(req.handle(), CURLOPT_HTTPHEADER, req.headers.get());
  return req.easy.Perform(req.call);
}

// Gives 0 when no answer arrived.
long responseCode(const Request& req) {
  long status = 0;
  curl_easy_getinfo(req.handle(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Runs the request with the answer collected into req.body; any status outside 2xx becomes
// the service's error.
Status perform(Request& req) {
  // A transport failure returns run's error whatever the body holds; the status is read only after
  // a complete transfer. EnsureBucket reads kind kNoRow from the resulting error as the bucket
  // being absent.
  curl_easy_setopt(req.handle(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(req.handle(), CURLOPT_WRITEDATA, &req.body);
  if (auto st = run(req); !st) return st;
  long status = responseCode(req);
  if (status < 200 || status > 299) return Fail(s3Error(status, req.body));
  return {};
}

// Reads no bytes at all: the empty body of the bucket-creating PUT.
size_t readNothing(char*, size_t, size_t, void*) { return 0; }

}  // namespace

// Surrounding space and slashes go, and one "/" is appended: " /a/b// " gives "a/b/", while "/" or
// "" gives "".
std::string normalizePrefix(std::string_view prefix) {
  std::string_view p = trim(prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return {};
  return std::string(p) + "/";
}

// First check: once releases have a prefix and either keys or a public URL are set, neither prefix
// may start the other. Prefix "backups/old" becomes "backups/old/", which begins with "backups/",
// so it is refused.
Status CheckBackupsPrivate(const Config& cfg) {
  const std::string releases = normalizePrefix(cfg.Prefix);
  std::string backups = normalizePrefix(cfg.BackupPrefix);
  if (backups.empty()) backups = "backups/";
  std::string_view publicURL = trim(cfg.PublicURL);
  const bool keys = !trim(cfg.AccessKey).empty() && !trim(cfg.SecretKey).empty();
  const auto quoted = [](std::string_view v) { return "\"" + std::string(v) + "\""; };
  if (!releases.empty() && (keys || !publicURL.empty()) &&
      (releases.starts_with(backups) || backups.starts_with(releases))) {
    return Fail("ARVAN_PREFIX " + quoted(releases) + " and ARVAN_BACKUP_PREFIX " +
                quoted(backups) +
                " overlap: backups would sit among the public release files; give them prefixes "
                "of their own");
  }
  if (publicURL.empty()) return {};
  if (releases.empty()) {
    return Fail("ARVAN_PUBLIC_BASE_URL with an empty ARVAN_PREFIX would serve the whole bucket, "
                "backups included; set ARVAN_PREFIX to the release files' own prefix");
  }
  // The path after "scheme://host", as a prefix: does it name the backups?
  std::string_view path = publicURL;
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
  }
  const auto slash = path.find('/');
  path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  const std::string servedPrefix = "/" + normalizePrefix(path);
  if (servedPrefix.ends_with("/" + backups)) {
    return Fail("ARVAN_PUBLIC_BASE_URL " + quoted(publicURL) +
                " points at ARVAN_BACKUP_PREFIX " + quoted(backups) +
                ": backups must never be public");
  }
  return {};
}

Result<Client> Client::New(Config cfg) {
  // The privacy check reads the raw config and normalizes it by itself; trimming for the client's
  // own use follows.
  if (auto ok = CheckBackupsPrivate(cfg); !ok) return Fail(ok.error());
  Client c;
  cfg.Endpoint = std::string(trim(cfg.Endpoint));
  cfg.Bucket = std::string(trim(cfg.Bucket));
  std::string_view publicURL = trim(cfg.PublicURL);
  while (!publicURL.empty() && publicURL.back() == '/') publicURL.remove_suffix(1);
  cfg.PublicURL = std::string(publicURL);
  c.prefix_ = normalizePrefix(cfg.Prefix);
  c.backupPrefix_ = normalizePrefix(cfg.BackupPrefix);
  if (c.backupPrefix_.empty()) c.backupPrefix_ = "backups/";

  cfg.CAFile = std::string(trim(cfg.CAFile));
  if (!cfg.CAFile.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(cfg.CAFile, ec)) {
      return Fail("ARVAN_CA_FILE " + cfg.CAFile + ": no such file (PEM certificates to trust)");
    }
  }
  // When any of the four is empty, the client is still returned, but it has no base URL.
  if (!cfg.Endpoint.empty() && !cfg.AccessKey.empty() && !cfg.SecretKey.empty() &&
      !cfg.Bucket.empty()) {
    std::string_view host = cfg.Endpoint;
    if (host.starts_with("https://")) host.remove_prefix(8);
    if (host.starts_with("http://")) host.remove_prefix(7);
    if (auto st = checkHost(host); !st) return Fail(st.error());
    bool tls = !cfg.Endpoint.starts_with("http://");
    c.s3_ = S3{std::string(tls ? "https://" : "http://") + std::string(host) + "/" +
               encode(cfg.Bucket, false)};
  }
  c.cfg_ = std::move(cfg);
  return c;
}

Status Client::EnsureBucket(std::stop_token stop) const {
  if (!s3_) return {};
  // HEAD is the one bucket call that keys limited to their bucket's objects may still make
  // (GetBucketLocation often is not); it answers with a status only.
  auto req = prepare(stop, cfg_, s3_->base, "HEAD");
  if (!req) return Fail(req.error());
  // Makes libcurl send a body-less request and expect no body back.
  curl_easy_setopt(req->handle(), CURLOPT_NOBODY, 1L);
  req->headers.Append("x-amz-content-sha256: " + std::string(kEmptySHA256));
  auto found = perform(*req);
  if (found) return {};
  // A refusal to check is returned as kRefused, and creation is not attempted. Any other error
  // except kNoRow is returned unchanged.
  if (const long status = responseCode(*req); status == 401 || status == 403) {
    return Fail("bucket check refused (HTTP " + std::to_string(status) + ")",
                ErrorKind::kRefused);
  }
  if (!found.error().Is(ErrorKind::kNoRow)) return found;

  auto create = prepare(stop, cfg_, s3_->base, "PUT");
  if (!create) return Fail(create.error());
  // Creating the bucket is a PUT with an upload of zero bytes.
  CURL* h = create->handle();
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &readNothing);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
  create->headers.Append("x-amz-content-sha256: " + std::string(kEmptySHA256));
  return perform(*create);
}

Result<std::vector<Object>> Client::ListBackups(std::stop_token stop) const {
  return listPrefix(std::move(stop), backupPrefix_);
}

Result<std::vector<Object>> Client::listPrefix(std::stop_token stop,
                                               const std::string& prefix) const {
  if (!s3_) return Fail(std::string(kNotConfigured));
  std::vector<Object> out;
  std::string token;
  for (;;) {
    // Parameters in sorted order, already in canonical encoding.
    std::string query = "?";
    if (!token.empty()) query += "continuation-token=" + encode(token, false) + "&";
    query += "list-type=2&prefix=" + encode(prefix, false);
    auto req = prepare(stop, cfg_, s3_->base + query, "GET");
    if (!req) return Fail(req.error());
    req->headers.Append("x-amz-content-sha256: " + std::string(kEmptySHA256));
    if (auto st = perform(*req); !st) return Fail(st.error());
    auto page = parseListPage(req->body);
    if (!page) return Fail(page.error());
    for (Object& obj : page->objects) {
      // "backups/db-1.sqlite" gets the Name "db-1.sqlite".
      if (obj.Key.ends_with('/')) continue;  // a folder marker
      auto slash = obj.Key.find_last_of('/');
      obj.Name = slash == std::string::npos ? obj.Key : obj.Key.substr(slash + 1);
      out.push_back(std::move(obj));
    }
    if (!page->truncated) break;
    // A truncated page that brings no new token would repeat the same request for ever, so it ends
    // the listing with an error.
    if (page->nextToken.empty() || page->nextToken == token) {
      return Fail("list: truncated page without a continuation token");
    }
    token = std::move(page->nextToken);
  }
  return out;
}

Status Client::UploadBackup(std::stop_token stop, std::string_view fileName, std::istream& data,
                            std::int64_t size) const {
  // Only the last path segment names the object: "/tmp/x/db.sqlite" is stored as
  // "backups/db.sqlite".
  std::string_view base = fileName;
  if (auto slash = base.find_last_of('/'); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  return UploadKey(std::move(stop), backupPrefix_ + std::string(base), data, size,
                   "application/x-sqlite3");
}

namespace {

size_t readStream(char* buffer, size_t size, size_t n, void* userp) {
  auto* in = static_cast<std::istream*>(userp);
  // A short read at end of stream sets only failbit, so the bytes read so far are returned, and a
  // return of 0 ends the body. Only a bad stream aborts the transfer.
  in->read(buffer, static_cast<std::streamsize>(size * n));
  if (in->bad()) return CURL_READFUNC_ABORT;
  return static_cast<size_t>(in->gcount());
}

}  // namespace

Status Client::UploadKey(std::stop_token stop, std::string_view key, std::istream& data,
                         std::int64_t size, std::string_view contentType) const {
  if (!s3_) return Fail(std::string(kNotConfiguredUpload));
  // The size is sent as the declared body length before any data is read.
  if (size < 0) return Fail("upload: negative size", ErrorKind::kInvalidArgument);
  // Slashes in the key are kept, so "a b/c" is requested as "/a%20b/c".
  auto req = prepare(std::move(stop), cfg_, s3_->base + "/" + encode(key, true), "PUT");
  if (!req) return Fail(req.error());
  CURL* h = req->handle();
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &readStream);
  curl_easy_setopt(h, CURLOPT_READDATA, &data);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  std::string type = contentType.empty() ? "application/octet-stream" : std::string(contentType);
  // No "Expect:" override here: libcurl would sign the header it then leaves out.
  for (const std::string& line :
       {"Content-Type: " + type, std::string("x-amz-content-sha256: UNSIGNED-PAYLOAD")}) {
    req->headers.Append(line);
  }
  return perform(*req);
}

namespace {

// Streams a successful answer to `out`; an error answer is kept for its message instead.
struct Sink {
  CURL* handle;
  std::ostream* out;
  std::string errorBody;
  std::int64_t copied = 0;
  bool failedWrite = false;
};

size_t toSink(char* data, size_t size, size_t n, void* userp) {
  // Each chunk is routed by the status already received. Error bodies are capped as in collect,
  // and a failed local write sets failedWrite and aborts the transfer.
  auto* sink = static_cast<Sink*>(userp);
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    if (sink->errorBody.size() + size * n > kMaxBody) return 0;
    sink->errorBody.append(data, size * n);
    return size * n;
  }
  sink->out->write(data, static_cast<std::streamsize>(size * n));
  if (!*sink->out) {
    sink->failedWrite = true;
    return 0;
  }
  sink->copied += static_cast<std::int64_t>(size * n);
  return size * n;
}

}  // namespace

Result<std::int64_t> Client::DownloadKey(std::stop_token stop, std::string_view key,
                                         std::ostream& out) const {
  if (!s3_) return Fail(std::string(kNotConfigured));
  auto req = prepare(std::move(stop), cfg_, s3_->base + "/" + encode(key, true), "GET");
  if (!req) return Fail(req.error());
  CURL* h = req->handle();
  Sink sink{h, &out, {}};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &toSink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  req->headers.Append("x-amz-content-sha256: " + std::string(kEmptySHA256));
  auto done = run(*req);
  // Checked before the transfer's own result, because the abort shows there only as a write error;
  // this way the message names the local write.
  if (sink.failedWrite) return Fail("write: " + std::string(std::strerror(errno)));
  if (!done) return Fail(done.error());
  long status = responseCode(*req);
  if (status < 200 || status > 299) return Fail(s3Error(status, sink.errorBody));
  // Flushing here makes a buffered write that fails count as a failure, not a success.
  out.flush();
  if (!out) return Fail("write: " + std::string(std::strerror(errno)));
  return sink.copied;
}

Status Client::DownloadBackup(std::stop_token stop, std::string_view nameOrKey,
                              const std::string& localPath) const {
  std::string key;
  // Any name containing "/" is taken as a full key; "db.sqlite" becomes "backups/db.sqlite".
  if (nameOrKey.find('/') != std::string_view::npos) {
    key = std::string(nameOrKey);
  } else {
    key = backupPrefix_ + std::string(nameOrKey);
  }
  std::filesystem::path path(localPath);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Fail("mkdir " + path.parent_path().string() + ": " + ec.message());
  }
  // Created 0600 before the stream opens it: a database copy is nobody else's business.
  int fd = ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open " + localPath + ": " + std::strerror(errno));
  ::close(fd);
  std::ofstream file(localPath, std::ios::binary | std::ios::trunc);
  if (!file) return Fail("open " + localPath + ": " + std::strerror(errno));
  auto copied = DownloadKey(std::move(stop), key, file);
  // Closing before the check lets a failure during the final flush show in file.fail().
  file.close();
  if (!copied) return Fail(copied.error());
  if (file.fail()) return Fail("close " + localPath + ": " + std::strerror(errno));
  return {};
}

}  // namespace quorvan::arvan
