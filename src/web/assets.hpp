#pragma once
// The files compiled into the program: page templates (templates/…), static files (static/…)
// and files served as they are, apart from the portal's pages (files/…: the installer scripts,
// the loopback dashboard), and the static-file set the portal serves under /static/.
//
// Every static file is served under its own name with an ETag (revalidated by browsers) and
// under a name carrying a digest of its content ("site.3f9c2a1b.css") with a year-long
// immutable cache; pages and the stylesheet link to the digest names, so a new build is
// fetched at once and an unchanged file never again.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quorvan::web {

struct Asset {
  std::string_view name;  // "static/site.css", "templates/home.html"
  std::string_view data;
};

// Generated at build time from src/web/templates and src/web/static.
const std::vector<Asset>& EmbeddedAssets();

// An embedded file by its full name ("files/install.sh"). The names are fixed at build time, so
// an unknown one is a programming error and aborts rather than serving an empty script.
std::string_view EmbeddedFile(std::string_view name);

class StaticFiles {
 public:
  struct File {
    std::string name;    // "fonts/Vazirmatn-Regular.woff2"
    std::string hashed;  // "fonts/Vazirmatn-Regular.1a2b3c4d.woff2"
    std::string data;
    std::string etag;    // quoted
    std::string contentType;
  };

  // The "static/" files of `assets`; fails when there are none.
  static Result<StaticFiles> Build(const std::vector<Asset>& assets);

  // The file for a name under /static/ (plain or hashed); `immutable` tells which.
  const File* Find(std::string_view name, bool& immutable) const;
  // "/static/<hashed name>" for a plain name; the plain URL when the file is unknown.
  std::string URL(std::string_view name) const;

 private:
  std::vector<File> files_;
  std::map<std::string, std::size_t, std::less<>> byName_;
  std::map<std::string, std::size_t, std::less<>> byHashed_;
};

std::string contentTypeFor(std::string_view name);

// The static files of this build, digested once on first use (the portal and the client's
// request inspector both serve them).
const Result<StaticFiles>& BuiltStaticFiles();

// Answers a request for "/static/<name>" from `files`: 404 for an unknown name, 405 for a
// method other than GET and HEAD, conditional and range requests as ServeContent does, a
// year-long immutable cache for a digest name and revalidation for a plain one.
http::Response ServeStatic(const StaticFiles& files, const http::Request& request);

}  // namespace quorvan::web
