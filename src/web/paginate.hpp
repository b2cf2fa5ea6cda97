#pragma once
// Generic pagination of the portal's lists: which page a query key asks for, the links to the
// neighbouring pages (every other query key kept, keys sorted), and the visible slice.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"

namespace quorvan::web {

struct PageInfo {
  int Page = 1;
  int Pages = 1;
  int Total = 0;
  bool HasPrev = false;
  bool HasNext = false;
  std::string PrevURL;
  std::string NextURL;
  std::string Label;  // the list's query key
};

// The first value of `key` as a decimal integer; 1 when absent, unparsable or below 1.
int pageNum(const http::Request& request, std::string_view key);
// The request's path with its query, `key` set to n (or removed when n <= 1).
std::string pageURL(const http::Request& request, std::string_view key, int n);
// The PageInfo of a list of `total` items, `size` per page (below 1 means 6).
PageInfo paginate(const http::Request& request, int total, std::string_view key, int size);

template <typename T>
std::pair<std::vector<T>, PageInfo> paginateSliceN(const std::vector<T>& list,
                                                   const http::Request& request,
                                                   std::string_view key, int size) {
  if (size < 1) size = 6;
  PageInfo info = paginate(request, static_cast<int>(list.size()), key, size);
  const std::size_t start = std::min(list.size(), static_cast<std::size_t>(size) * (info.Page - 1));
  const std::size_t end = std::min(list.size(), start + static_cast<std::size_t>(size));
  return {std::vector<T>(list.begin() + start, list.begin() + end), std::move(info)};
}

}  // namespace quorvan::web
