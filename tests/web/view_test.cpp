// The shared row and card builders the portal's pages render from: who is offered which plan,
// and the payments table whose columns differ by page.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "web/assets.hpp"
#include "web/rows_view.hpp"

namespace quorvan::web {
namespace {

bool offerFlag(const ViewData& v, const std::string& key) {
  const ViewData* d = v.get(key);
  return d != nullptr && d->is_true();
}

// Each case runs planOffer with a PlanViewer made of the user (null for a visitor), whether that
// user's plan has ended, and whether payments are on.
TEST(PlanOfferTest, CurrentAndBuyableFollowTheViewersPlanAndPayments) {
  store::PlanRow pro;
  pro.Slug = "pro";
  pro.PriceRials = 500000;
  pro.Purchasable = true;
  store::PlanRow free;
  free.Slug = "free";
  free.Purchasable = true;
  store::User onPro;
  onPro.Plan = "pro";
  store::User onFree;
  onFree.Plan = "free";
  store::User blocked;
  blocked.Plan = std::string(store::kPlanBlocked);

  // The plan is held by reference. This is sound because `pro` and `free` are declared above and
  // outlive the cases array.
  struct Case {
    const char* name;
    const store::PlanRow& plan;
    const store::User* user;
    bool expired, pay, wantCurrent, wantBuyable;
  };
  const Case cases[] = {
      {"visitor is offered nothing", pro, nullptr, false, true, false, false},
      {"own plan is current", pro, &onPro, false, true, true, true},
      {"an ended own plan is not current", pro, &onPro, true, true, false, true},
      {"another paid plan is buyable", pro, &onFree, false, true, false, true},
      {"nothing is buyable without payments", pro, &onFree, false, false, false, false},
      {"a free plan is never bought", free, &onPro, false, true, false, false},
      {"a blocked account buys nothing", pro, &blocked, false, true, false, false},
  };
  const PlanNames names;
  for (const Case& c : cases) {
    const ViewData v = planOffer(c.plan, names, PlanViewer{c.user, c.expired, c.pay});
    EXPECT_EQ(offerFlag(v, "current"), c.wantCurrent) << c.name;
    EXPECT_EQ(offerFlag(v, "buyable"), c.wantBuyable) << c.name;
    // The "current" key is set only when there is a viewer. For the visitor case both flags are
    // then missing rather than false.
    EXPECT_EQ(v.get("current") != nullptr, c.user != nullptr) << c.name;
  }
}

// Looks up an embedded asset by exact name with a linear search. If the name is missing, it
// records a non-fatal failure and returns an empty string.
std::string embeddedSource(std::string_view name) {
  for (const Asset& a : EmbeddedAssets()) {
    if (a.name == name) return std::string(a.data);
  }
  ADD_FAILURE() << name << " is not embedded";
  return {};
}

// Counts matches that may overlap, because each search restarts one character after the last hit.
// For example, "aa" occurs twice in "aaa".
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every page's payments table has as many cells a row as headings, and its empty line spans
// them all.
TEST(PaymentsTableTest, ColumnsOfEveryPageLineUp) {
  kainjow::mustache::mustache table(embeddedSource("templates/partials/payments-table.html"));
  ASSERT_TRUE(table.is_valid()) << table.error_message();
  const PlanNames names;
  store::Payment paid;
  paid.ID = 7;
  paid.UserID = 3;
  paid.Plan = "pro";
  paid.Amount = 500000;
  paid.RefID = "R1";
  paid.Status = std::string(store::kPaymentUnapplied);

  // Four column sets. StatusChip does not add a heading; only User, Plan, Ref and a non-empty When
  // do.
  const PaymentColumns pages[] = {
      {.Plan = true, .When = "زمان", .Empty = "none"},
      {.User = true, .Ref = true, .StatusChip = true, .Empty = "none"},
      {.Plan = true, .Ref = true, .When = "تاریخ", .Empty = "none"},
      {.User = true, .Plan = true, .Ref = true, .When = "w", .Empty = "none"},
  };
  for (const PaymentColumns& cols : pages) {
    ViewData v;
    v.set("paymentCols", paymentColumns(cols));
    // The pager partial renders nothing, so only the table's own markup is counted.
    v.set("pager", kainjow::mustache::partial([] { return std::string(); }));
    ViewData one{ViewData::type::list};
    one.push_back(paymentRow(paid, names));
    v.set("payments", one);
    const std::string full = table.render(v);
    const int headings = occurrences(full, "<th>");
    // Three headings are always present, plus one for each optional column. For the second set: 3
    // + User(1) + Plan(0) + Ref(1) + When empty(0) = 5.
    EXPECT_EQ(headings, 3 + cols.User + cols.Plan + cols.Ref + !cols.When.empty());
    // There is a single payment row, so it must hold exactly one `<td ` cell per heading.
    EXPECT_EQ(occurrences(full, "<td "), headings);
    EXPECT_EQ(occurrences(full, "chip-ember"), cols.StatusChip ? 1 : 0);
    // The payment's RefID "R1" shows only in the Ref column.
    EXPECT_EQ(occurrences(full, "R1"), cols.Ref ? 1 : 0);

    // With an empty list, the table's "none" line must span every heading. It is checked through
    // its colspan against the count from the full render.
    v.set("payments", ViewData{ViewData::type::list});
    const std::string empty = table.render(v);
    EXPECT_NE(empty.find("colspan=\"" + std::to_string(headings) + "\""), std::string::npos) << empty;
    EXPECT_NE(empty.find("none"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvan::web
