/*
 * Finds embedded build files by name and builds the set of files served under /static/. `Build`
 * keeps the "static/" assets and gives each one a content type, a SHA-256 ETag and a
 * digest-carrying name. Both names are indexed into `files_`. Non-text files are digested first,
 * so that stylesheets and scripts can have their links rewritten before they are digested
 * themselves. `Find` and `URL` read the two indexes, and `ServeStatic` answers requests through
 * `Find`. `BuiltStaticFiles` builds the set once and returns that same result, failure included,
 * on every later call.
 */
#include "web/assets.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"
#include "http/router.hpp"
#include "store/crypto.hpp"

namespace quorvan::web {

// A linear search over the embedded list. An unknown name prints to stderr and aborts; it never
// returns empty data.
std::string_view EmbeddedFile(std::string_view name) {
  for (const Asset& a : EmbeddedAssets()) {
    if (a.name == name) return a.data;
  }
  std::fprintf(stderr, "quorvan: embedded file %.*s is missing from this build\n",
               static_cast<int>(name.size()), name.data());
  std::abort();
}

std::string contentTypeFor(std::string_view name) {
  // The extension is taken after the last dot and is case-sensitive. For example, "fonts/a.woff2"
  // gives "woff2", and a name with no dot gives "" and falls to `application/octet-stream`.
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "woff2") return "font/woff2";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

Result<StaticFiles> StaticFiles::Build(const std::vector<Asset>& assets) {
  StaticFiles out;
  constexpr std::string_view kPrefix = "static/";
  for (const auto& a : assets) {
    // Non-static assets are skipped, and the prefix is dropped: "static/site.css" is stored as
    // "site.css".
    if (!a.name.starts_with(kPrefix)) continue;
    File f;
    f.name = std::string(a.name.substr(kPrefix.size()));
    f.data = std::string(a.data);
    f.contentType = contentTypeFor(f.name);
    out.files_.push_back(std::move(f));
  }
  if (out.files_.empty()) return Fail("static: no embedded files");
  // Files that others refer to (fonts, images) get their digests first; stylesheets and
  // scripts then link to those names and are digested with the links in place.
  const auto isText = [](const File& f) {
    return f.name.ends_with(".css") || f.name.ends_with(".js");
  };
  // The ETag is the first 32 hex digits in quotes. The hashed name puts the first 10 hex digits
  // before the extension: "site.css" with digest "3f9c2a1b77…" becomes "site.3f9c2a1b77.css". The
  // slash test keeps a dot in a directory name from counting as the extension, so "v1.2/font"
  // becomes "v1.2/font.<10 hex>".
  const auto digest = [&out](File& f, std::size_t index) {
    const std::string sum = store::Sha256Hex(f.data);
    f.etag = "\"" + sum.substr(0, 32) + "\"";
    const auto dot = f.name.rfind('.');
    const auto slash = f.name.rfind('/');
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    f.hashed = hasExt ? f.name.substr(0, dot) + "." + sum.substr(0, 10) + f.name.substr(dot)
                      : f.name + "." + sum.substr(0, 10);
    // The indexes hold positions in `files_`, so that vector must not be reordered or resized
    // after digesting.
    out.byName_[f.name] = index;
    out.byHashed_[f.hashed] = index;
  };
  for (std::size_t i = 0; i < out.files_.size(); ++i) {
    if (!isText(out.files_[i])) digest(out.files_[i], i);
  }
  for (std::size_t i = 0; i < out.files_.size(); ++i) {
    File& f = out.files_[i];
    if (!isText(f)) continue;
    for (const auto& other : out.files_) {
      // Only files already digested have a hashed name to link to. Only the exact text
      // "/static/<name>)" is rewritten.
      if (other.hashed.empty()) continue;
      f.data = ReplaceAll(f.data, "/static/" + other.name + ")", "/static/" + other.hashed + ")");
    }
    // Digesting comes after the rewrite, so the ETag and the hashed name cover the rewritten
    // content.
    digest(f, i);
  }
  return out;
}

const StaticFiles::File* StaticFiles::Find(std::string_view name, bool& immutable) const {
  // The hashed name is tried first, and a match there marks the response as immutable.
  if (auto it = byHashed_.find(name); it != byHashed_.end()) {
    immutable = true;
    return &files_[it->second];
  }
  if (auto it = byName_.find(name); it != byName_.end()) {
    immutable = false;
    return &files_[it->second];
  }
  return nullptr;
}

std::string StaticFiles::URL(std::string_view name) const {
  if (auto it = byName_.find(name); it != byName_.end()) {
    return "/static/" + files_[it->second].hashed;
  }
  return "/static/" + std::string(name);
}

const Result<StaticFiles>& BuiltStaticFiles() {
  // A function-local static is initialised once, even with concurrent first calls.
  static const Result<StaticFiles> files = StaticFiles::Build(EmbeddedAssets());
  return files;
}

http::Response ServeStatic(const StaticFiles& files, const http::Request& request) {
  using http::Response;
  const std::string_view path = request.Path();
  constexpr std::string_view kPrefix = "/static/";
  const std::string_view name = path.size() > kPrefix.size() ? path.substr(kPrefix.size()) : "";
  bool immutable = false;
  const StaticFiles::File* file = files.Find(name, immutable);
  // The name is checked before the method, so an unknown name gets 404 even for a POST.
  if (file == nullptr) return http::NotFound();
  if (request.Method() != "GET" && request.Method() != "HEAD") {
    Response r = Response::Plain(405, "method not allowed");
    r.Set("Allow", "GET, HEAD");
    return r;
  }
  http::Content content;
  content.size = file->data.size();
  content.contentType = file->contentType;
  content.etag = file->etag;
  // The slice keeps a pointer into `files`, so the `StaticFiles` must outlive the response.
  // `ServeContent` asks it for the requested byte ranges.
  content.slice = [file](std::uint64_t offset, std::uint64_t length) {
    return Response::Text(200, file->contentType, file->data.substr(offset, length));
  };
  Response r = http::ServeContent(request, content);
  // The immutable lifetime is 31536000 seconds, one year.
  r.Set("Cache-Control", immutable ? "public, max-age=31536000, immutable"
                                   : "public, max-age=0, must-revalidate");
  r.Set("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace quorvan::web
