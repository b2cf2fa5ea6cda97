/*
 * Loads compiled-in mustache sources into page, partial and layout maps, then renders in two
 * passes: the page with shell, page and asset data, then the layout with that result as "content".
 * After Load the maps are only read, and each render makes its own engine objects.
 */
#include "web/templates.hpp"

#include <kainjow/mustache.hpp>

#include "web/shell_fill.hpp"

namespace quorvan::web {

namespace mst = kainjow::mustache;

namespace {

constexpr std::string_view kPagePrefix = "templates/";
constexpr std::string_view kPartialPrefix = "templates/partials/";

// The shell's data, the page's on top, and the static files' cache-busting addresses.
ViewData view(const ShellView& shell, const PageFill& page, const StaticFiles& files,
              std::chrono::system_clock::time_point now) {
  ViewData v;
  fill(v, shell, now);
  // An empty PageFill is skipped, so a shell-only page needs no fill.
  if (page) page(v, now);
  ViewData assets;
  for (const auto& [key, name] :
       {std::pair{"css", "site.css"}, {"js", "site.js"}, {"favicon", "favicon.svg"},
        {"logo", "logo.svg"}, {"logo150", "logo-150.png"}, {"logo1024", "logo-1024.png"},
        {"fontRegular", "fonts/Vazirmatn-Regular.woff2"}}) {
    // files.URL gives each static file's cache-busting address, which templates read as asset.css,
    // asset.js and so on.
    assets.set(key, files.URL(name));
  }
  v.set("asset", assets);
  return v;
}

}  // namespace

Result<std::unique_ptr<Templates>> Templates::Load(const std::vector<Asset>& assets,
                                                   const StaticFiles& files) {
  auto t = std::make_unique<Templates>();
  t->files_ = &files;
  for (const auto& a : assets) {
    // Anything outside templates/ or not ending in .html is ignored; each kept source is parsed
    // here only to reject bad syntax.
    if (!a.name.starts_with(kPagePrefix) || !a.name.ends_with(".html")) continue;
    std::string source(a.data);
    mst::mustache parsed(source);
    if (!parsed.is_valid()) {
      return Fail("template " + std::string(a.name) + ": " + parsed.error_message());
    }
    if (a.name.starts_with(kPartialPrefix)) {
      std::string name(a.name.substr(kPartialPrefix.size()));
      // Drops the five characters of ".html": "templates/partials/pager.html" becomes "pager".
      name.resize(name.size() - 5);
      t->partials_[name] = std::move(source);
    } else if (a.name == "templates/layout.html") {
      t->layout_ = std::move(source);
    } else {
      t->pages_[std::string(a.name.substr(kPagePrefix.size()))] = std::move(source);
    }
  }
  if (t->layout_.empty()) return Fail("template layout.html missing");
  return t;
}

struct Templates::View {
  ViewData data;
};

Result<std::string> Templates::content(const std::string& name, View& view) const {
  auto it = pages_.find(name);
  if (it == pages_.end()) return Fail("html/template: \"" + name + "\" is undefined");
  for (const auto& [pname, source] : partials_) {
    const std::string* src = &source;
    // The lambda reads the source through a pointer into partials_, which lives as long as this
    // object.
    view.data.set(pname, mst::partial([src] { return *src; }));
  }
  mst::mustache page(it->second);
  std::string out = page.render(view.data);
  // Errors found while rendering show up only afterwards, so validity is checked after render.
  if (!page.is_valid()) return Fail(page.error_message());
  return out;
}

Result<std::string> Templates::Fragment(const std::string& name, const PageFill& page,
                                        std::chrono::system_clock::time_point now) const {
  View v;
  page(v.data, now);
  return content(name, v);
}

Result<std::string> Templates::Page(const std::string& name, const ShellView& shell,
                                    const PageFill& page,
                                    std::chrono::system_clock::time_point now) const {
  View v{view(shell, page, *files_, now)};
  auto body = content(name, v);
  if (!body) return body;
  v.data.set("content", *body);
  mst::mustache layout(layout_);
  std::string out = layout.render(v.data);
  if (!layout.is_valid()) return Fail(layout.error_message());
  return out;
}

}  // namespace quorvan::web
