#pragma once
// The template view of the administration pages (the dashboard, one user's page and its modal
// fragment), built from pageData beside the view of the other pages. Shared view helpers of
// the template engine live here too. Only the template code includes this header.

#include <chrono>
#include <string>
#include <vector>

#include <kainjow/mustache.hpp>

#include "web/handler.hpp"

namespace quorvan::web {

// Sets `key` only for non-empty text, so that `{{#key}}` treats empty text as absent.
void text(kainjow::mustache::data& d, const std::string& key, const std::string& value);
// A plan's display name from the plan rows the page loaded.
std::string planName(const pageData& d, const std::string& slug);
kainjow::mustache::data pageInfo(const PageInfo& p);
// One live tunnel as the tables show it (its owner, address, transport, peer, since when).
kainjow::mustache::data tunnelRow(const registry::TunnelInfo& t);

// A template list made of one row per item.
template <typename T, typename Row>
kainjow::mustache::data listOf(const std::vector<T>& items, Row row) {
  kainjow::mustache::data list{kainjow::mustache::data::type::list};
  for (const auto& item : items) list.push_back(row(item));
  return list;
}

// Adds the administration lists, the plan cards and forms and the shown user's figures.
void adminView(kainjow::mustache::data& v, const pageData& d,
               std::chrono::system_clock::time_point now);

}  // namespace quorvan::web
