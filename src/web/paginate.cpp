/*
 * Reads which page of a list a query key asks for, and builds the pager state with links to the
 * neighbouring pages. paginate clamps the page from pageNum into 1..Pages, then asks pageURL for
 * the previous and next links only when those pages exist. pageURL rewrites just the one key in a
 * copy of the request's query and escapes the path with pathEscape.
 */
#include "web/paginate.hpp"

#include <charconv>

#include "http/values.hpp"

namespace quorvan::web {

namespace {

// Escapes what may not stand in a path as written in a link.
std::string pathEscape(std::string_view path) {
  // Each escaped byte becomes '%' and two uppercase hex digits, high nibble first; a space (0x20)
  // becomes "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~/!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

int pageNum(const http::Request& request, std::string_view key) {
  const std::string v = request.QueryValue(key);
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars takes no leading '+' or spaces. Trailing text ("3x"), a value that overflows int,
  // "0" and negatives all fall back to page 1.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1) return 1;
  return n;
}

std::string pageURL(const http::Request& request, std::string_view key, int n) {
  http::Values query = request.Query();
  // Page 1 drops the key, so the link to the first page is the plain path.
  if (n > 1) {
    query.Set(std::string(key), std::to_string(n));
  } else {
    query.Del(key);
  }
  const std::string encoded = http::EncodeQuery(query);
  const std::string path = pathEscape(request.Path());
  // With nothing left in the query, the link has no "?".
  return encoded.empty() ? path : path + "?" + encoded;
}

PageInfo paginate(const http::Request& request, int total, std::string_view key, int size) {
  if (size < 1) size = 6;
  PageInfo info;
  info.Total = total;
  // This is ceiling division: 13 items at 6 per page give 3 pages. An empty list still has 1 page.
  info.Pages = std::max(1, (total + size - 1) / size);
  // Asking for page 9 of 3 shows page 3.
  info.Page = std::min(pageNum(request, key), info.Pages);
  info.HasPrev = info.Page > 1;
  info.HasNext = info.Page < info.Pages;
  if (info.HasPrev) info.PrevURL = pageURL(request, key, info.Page - 1);
  if (info.HasNext) info.NextURL = pageURL(request, key, info.Page + 1);
  info.Label = std::string(key);
  return info;
}

}  // namespace quorvan::web
