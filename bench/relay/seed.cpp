// Prepares a server's database for the relay benchmarks before the server first starts: a
// "pro" plan without tunnel limit, with traffic for many runs and fixed subdomains, and one
// account on it. Prints the account's API token.
//
//   bench_relay_seed DATA_DIR/quorvan.db

#include <cstdint>
#include <iostream>
#include <string>

#include "billing/config.hpp"
#include "store/store.hpp"

namespace {

int fail(const std::string& what, const quorvan::Error& err) {
  std::cerr << "bench_relay_seed: " << what << ": " << err.Message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvan;
  if (argc != 2) {
    std::cerr << "usage: bench_relay_seed DB_PATH\n";
    return 2;
  }
  auto db = store::Store::Open(argv[1]);
  if (!db) return fail("open", db.error());
  store::Store& s = **db;

  if (auto st = s.EnsurePlans(billing::Config{}); !st) return fail("plans", st.error());
  auto pro = s.GetPlanBySlug(store::kPlanPro);
  if (!pro) return fail("pro plan", pro.error());
  pro->MaxTunnels = 0;                             // no limit: the scale run registers 1,000
  pro->MonthlyBytes = std::int64_t{1} << 50;       // many GiB-sized transfers per run
  pro->AllowSubdomain = true;                      // clients ask for fixed names
  pro->DurationDays = 0;
  if (auto st = s.UpdatePlan(*pro); !st) return fail("update plan", st.error());

  auto user = s.CreateUserPhone("09125550000", "Bench", "Relay", "user", store::kPlanFree);
  if (!user) return fail("user", user.error());
  if (auto st = s.SetUserPlan(user->ID, store::kPlanPro); !st) return fail("set plan", st.error());
  auto token = s.CreateAPIToken(user->ID, "bench", 0);
  if (!token) return fail("token", token.error());
  if (auto st = s.Close(); !st) return fail("close", st.error());
  std::cout << token->Token << "\n";
  return 0;
}
