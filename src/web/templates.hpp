#pragma once
// The page templates: mustache files compiled into the program, each page rendered inside the
// site shell (templates/layout.html): the shell's view model (shell_view.hpp) and the page's own
// (its `fill`, view.hpp) become the data of one render. Every value is
// HTML-escaped by the engine; the only raw insertions are markup this program built itself
// (the rendered page inside the shell, and JSON-LD with "<" escaped).
//
// Threading: read-only after Load; a fresh engine object per render, so renders may run at
// once on any threads. Failure: Load fails on a template that does not parse; Page fails when
// a name is unknown.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "web/assets.hpp"
#include "web/shell_view.hpp"
#include "web/view.hpp"

namespace quorvan::web {

class Templates {
 public:
  static Result<std::unique_ptr<Templates>> Load(const std::vector<Asset>& assets,
                                                 const StaticFiles& files);
  // Renders page template `name` ("home.html") inside the shell; `page` may be empty (a page
  // that shows only the shell's data).
  Result<std::string> Page(const std::string& name, const ShellView& shell, const PageFill& page,
                           std::chrono::system_clock::time_point now) const;
  // Renders page template `name` alone, without the shell, from `page` only.
  Result<std::string> Fragment(const std::string& name, const PageFill& page,
                               std::chrono::system_clock::time_point now) const;
  bool Has(const std::string& name) const { return pages_.count(name) > 0; }

 private:
  std::map<std::string, std::string> pages_;     // "home.html" -> source
  std::map<std::string, std::string> partials_;  // "pager" -> source
  struct View;  // the engine's view model of one render
  // Renders page template `name` with `view`, which then gets the partials.
  Result<std::string> content(const std::string& name, View& view) const;
  std::string layout_;
  const StaticFiles* files_ = nullptr;
};

}  // namespace quorvan::web
