/*
 * Tests page slicing and the links built from a request's query. paginateSliceN reads the page
 * number from the named query key through pageNum, clamps it into 1..Pages, and fills PrevURL and
 * NextURL through pageURL, which rewrites the query with that key set or, for page 1, removed.
 * Seven items at six per page make two pages.
 */
#include "web/paginate.hpp"

#include <gtest/gtest.h>

namespace quorvan::web {
namespace {

TEST(Paginate, PagesKeysAndLinks) {
  const std::vector<int> seven = {1, 2, 3, 4, 5, 6, 7};
  struct Case {
    std::string target;
    std::vector<int> items;
    int page, pages;
    std::string prev, next;
  };
  // "tok=99" is clamped to the last page. Non-numeric, zero and negative values all give page 1.
  // Empty lists still report one page and no links.
  const Case cases[] = {
      {"/app", {}, 1, 1, "", ""},
      {"/app", seven, 1, 2, "", "/app?tok=2"},
      // Past the end: the last page; page 1 drops the key.
      {"/app?tok=99", seven, 2, 2, "/app", ""},
      {"/app?tok=abc", seven, 1, 2, "", "/app?tok=2"},
      {"/app?tok=0", seven, 1, 2, "", "/app?tok=2"},
      {"/app?tok=-3", seven, 1, 2, "", "/app?tok=2"},
      // Other keys stay, sorted.
      {"/app?tok=2&pay=2", seven, 2, 2, "/app?pay=2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::Request r = http::Request::Make("GET", c.target);
    auto [slice, info] = paginateSliceN(c.items, r, "tok", 6);
    EXPECT_EQ(info.Page, c.page);
    EXPECT_EQ(info.Pages, c.pages);
    EXPECT_EQ(info.Total, static_cast<int>(c.items.size()));
    EXPECT_EQ(info.PrevURL, c.prev);
    EXPECT_EQ(info.NextURL, c.next);
    EXPECT_EQ(info.HasPrev, !c.prev.empty());
    EXPECT_EQ(info.HasNext, !c.next.empty());
    EXPECT_EQ(info.Label, "tok");
    // The expected slice is recomputed here: page 2 starts at 6 and is clamped to 7 items, giving
    // the single item 7.
    const std::size_t start = std::min<std::size_t>(c.items.size(), 6 * (c.page - 1));
    const std::size_t end = std::min<std::size_t>(c.items.size(), start + 6);
    EXPECT_EQ(slice, std::vector<int>(c.items.begin() + start, c.items.begin() + end));
  }
}

TEST(Paginate, PageURLKeepsOtherKeysAndEscapes) {
  http::Request r = http::Request::Make("GET", "/admin/users/7?pay=2&tok=3&q=a%20b%26c");
  // The query is re-encoded with its keys in sorted order (pay, q, tok). The decoded space becomes
  // + and the & inside q stays %26, so the value survives a round trip.
  EXPECT_EQ(pageURL(r, "tok", 2), "/admin/users/7?pay=2&q=a+b%26c&tok=2");
  EXPECT_EQ(pageURL(r, "tok", 1), "/admin/users/7?pay=2&q=a+b%26c");
  EXPECT_EQ(pageNum(r, "pay"), 2);
  EXPECT_EQ(pageNum(r, "missing"), 1);
  http::Request odd = http::Request::Make("GET", "/a%22b%3Cc?x=1");
  // The escaped path is kept as it was, and with x removed for page 1 no query or ? is left.
  EXPECT_EQ(pageURL(odd, "x", 1), "/a%22b%3Cc");
  // A size below 1 means 6.
  auto [slice, info] = paginateSliceN(std::vector<int>(13, 0), odd, "p", 0);
  // 13 items at the default six per page give 3 pages, and the first page holds 6.
  EXPECT_EQ(info.Pages, 3);
  EXPECT_EQ(slice.size(), 6u);
}

}  // namespace
}  // namespace quorvan::web
