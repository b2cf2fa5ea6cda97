/*
 * Template-data helpers shared by the page fills: optional text keys, the pager block, and a panel
 * page's side column.
 */
#include "web/view.hpp"

namespace quorvan::web {

void text(ViewData& d, const std::string& key, const std::string& value) {
  if (!value.empty()) d.set(key, value);
}

ViewData pageInfo(const PageInfo& p) {
  ViewData d;
  // The pager is hidden only with no items and at most one page. Total 0 with Pages 1 hides it;
  // Total 3 with Pages 1 shows it, with `single` set.
  d.set("show", p.Total > 0 || p.Pages > 1);
  d.set("single", p.Pages <= 1);
  d.set("page", std::to_string(p.Page));
  d.set("pages", std::to_string(p.Pages));
  d.set("total", std::to_string(p.Total));
  d.set("hasPrev", p.HasPrev);
  d.set("hasNext", p.HasNext);
  // Empty URLs are left unset, so the template sees no link.
  text(d, "prevURL", p.PrevURL);
  text(d, "nextURL", p.NextURL);
  text(d, "label", p.Label);
  return d;
}

ViewData panelSide(const std::string& label, const std::string& menuLabel, bool admin) {
  ViewData side;
  side.set("label", label);
  side.set("menuLabel", menuLabel);
  side.set("admin", admin);
  return side;
}

}  // namespace quorvan::web
