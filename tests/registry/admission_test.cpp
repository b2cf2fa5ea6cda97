/*
 * Tests Admission. TryKey, TryConnection and TryHandshake each return a Ticket only while a place
 * is free, and that place stays taken until the ticket is destroyed. AddressHost drops the port,
 * so every connection from one host shares a single per-address count.
 */
#include "registry/admission.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvan::registry {
namespace {

TEST(AddressHost, PortIsNotPartOfTheKey) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"1.2.3.4:5678", "1.2.3.4"}, {"[::1]:443", "::1"}, {"::1", "::1"},
      {"example", "example"},      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(AddressHost(c.address), c.want);
  }
}

// Places under a key taken as it is, each call with its own limit.
TEST(Admission, KeysTakeTheLimitOfTheCall) {
  Admission admission;
  // The limit is compared with the current count on each call. With two places held, limit 2
  // refuses and limit 3 admits; that third ticket is a temporary destroyed at once, so the count
  // returns to 2.
  auto a = admission.TryKey("2001:db8:1:2::/64", 2);
  auto b = admission.TryKey("2001:db8:1:2::/64", 2);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(admission.TryKey("2001:db8:1:2::/64", 2).has_value());
  EXPECT_TRUE(admission.TryKey("2001:db8:1:2::/64", 3).has_value());
  EXPECT_EQ(admission.Connections("2001:db8:1:2::/64"), 2u);
  a.reset();
  EXPECT_TRUE(admission.TryKey("2001:db8:1:2::/64", 2).has_value());
}

// Places are given back when their tickets go, moved tickets included.
TEST(Admission, TicketsCountAndGiveBack) {
  // The places are held in a vector; pop_back destroys one ticket and frees its place.
  Admission admission({.handshakes = 2, .perAddress = 2});
  std::vector<Admission::Ticket> held;
  held.push_back(*admission.TryConnection("10.0.0.1:1"));
  held.push_back(*admission.TryConnection("10.0.0.1:2"));
  EXPECT_FALSE(admission.TryConnection("10.0.0.1:3").has_value());
  EXPECT_TRUE(admission.TryConnection("10.0.0.2:1").has_value());
  EXPECT_EQ(admission.Connections("10.0.0.1:9"), 2u);
  held.pop_back();
  EXPECT_EQ(admission.Connections("10.0.0.1:9"), 1u);
  EXPECT_TRUE(admission.TryConnection("10.0.0.1:3").has_value());

  auto a = admission.TryHandshake();
  auto b = admission.TryHandshake();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(admission.TryHandshake().has_value());
  a.reset();
  EXPECT_EQ(admission.Handshakes(), 1u);
  // Moving leaves b holding an emptied ticket, so resetting b frees nothing; the place stays with
  // moved.
  auto moved = std::move(*b);
  b.reset();  // a moved-from ticket gives nothing back
  EXPECT_EQ(admission.Handshakes(), 1u);
}

}  // namespace
}  // namespace quorvan::registry
