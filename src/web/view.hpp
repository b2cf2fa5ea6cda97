#pragma once
// How a page's view model becomes template data: every page model has a `fill` overload that
// adds the keys its template reads, and `pageView` hands that to the renderer. Shared helpers
// of those fills live here too. Values are escaped by the template engine, never here.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <kainjow/mustache.hpp>

#include "web/paginate.hpp"

namespace quorvan::web {

using ViewData = kainjow::mustache::data;
// Adds a page's keys to the data its template is rendered with, at time `now`.
using PageFill = std::function<void(ViewData&, std::chrono::system_clock::time_point now)>;

// The fill of `page`, which must outlive the render.
template <typename Page>
PageFill pageView(const Page& page) {
  return [&page](ViewData& v, std::chrono::system_clock::time_point now) { fill(v, page, now); };
}

// Sets `key` only for non-empty text, so that `{{#key}}` treats empty text as absent.
void text(ViewData& d, const std::string& key, const std::string& value);
ViewData pageInfo(const PageInfo& p);

// The side column of a panel page (partials/panel-side.html): its labels, and whether it shows
// the dashboard's menu rather than the user panel's.
ViewData panelSide(const std::string& label, const std::string& menuLabel, bool admin);

// A template list made of one row per item.
template <typename T, typename Row>
ViewData listOf(const std::vector<T>& items, Row row) {
  ViewData list{ViewData::type::list};
  for (const auto& item : items) list.push_back(row(item));
  return list;
}

}  // namespace quorvan::web
