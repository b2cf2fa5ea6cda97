// One-time codes: issue, verify once, wrong tries, expiry, replacement, the pepper.

#include "store/otp.hpp"

#include "fixture.hpp"

namespace quorvan::store::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Messages are compared exactly, so each constant must match the store's text byte for byte.
constexpr const char* kPhone = "09121234567";
constexpr const char* kPepper = "pepper-1";
constexpr const char* kWrong = "کد تأیید نادرست است";
constexpr const char* kNotFound = "کد تأیید یافت نشد؛ دوباره درخواست کنید";
constexpr const char* kTooMany = "تعداد تلاش بیش از حد؛ دوباره کد بخواهید";
constexpr const char* kExpired = "کد تأیید منقضی شده است";
constexpr const char* kInvalid = "کد تأیید نامعتبر است";

class OTPTest : public StoreTest {
 protected:
  // When issuing fails, the test is marked failed and gets an empty code, which will not verify.
  std::string issue(const char* purpose = "auth",
                    std::chrono::system_clock::duration life = minutes(10)) {
    auto code = store_->CreateOTP(kPhone, purpose, kPepper, life);
    EXPECT_TRUE(code.has_value()) << code.error().Message();
    return code.value_or("");
  }
  // Any code other than `code`.
  static std::string other(const std::string& code) {
    // Codes are six digits, so one of 000000 and 000001 always differs from the issued code.
    return code == "000000" ? "000001" : "000000";
  }
  // Counts through a new raw connection, so the result is what the database holds, not the store's
  // view.
  std::int64_t rows() {
    auto conn = Inspect();
    return Count(*conn, "SELECT COUNT(*) FROM otps");
  }
};

TEST_P(OTPTest, StoresOnlyThePepperedHash) {
  std::string code = issue();
  ASSERT_EQ(code.size(), 6u);
  auto conn = Inspect();
  auto row =
      conn->Query("SELECT phone, code_hash, purpose, expires_at, attempts, created_at FROM otps");
  ASSERT_TRUE(row && *row->Step());
  EXPECT_EQ(row->Text(0), kPhone);
  // The stored hash covers pepper, phone, purpose and code, so changing any of them makes the code
  // wrong.
  EXPECT_EQ(row->Text(1), hashOTP(kPepper, kPhone, "auth", code));
  EXPECT_EQ(row->Text(2), "auth");
  // The fake clock starts at 09:00, and ten minutes of life give an expiry of 09:10.
  EXPECT_EQ(row->Text(3), "2026-03-10T09:10:00Z");
  EXPECT_EQ(row->Int(4), 0);
  EXPECT_EQ(row->Text(5), "2026-03-10T09:00:00Z");
}

TEST_P(OTPTest, CodesAreSixDigits) {
  for (int i = 0; i < 200; ++i) {
    auto code = generateOTPCode();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), 6u) << *code;
    ASSERT_EQ(code->find_first_not_of("0123456789"), std::string::npos) << *code;
  }
}

TEST_P(OTPTest, RightCodeWorksOnceFromAnyWrittenForm) {
  std::string code = issue("login");
  // Another written form of the phone, the code with blanks, and a purpose that also means auth.
  QV_ASSERT_OK(store_->VerifyOTP("+98 912 123 4567", "register", kPepper, " " + code + " "));
  // Success deletes the row that login, register and auth share, so a second use finds nothing.
  QV_EXPECT_ERR(store_->VerifyOTP(kPhone, "auth", kPepper, code), kNotFound);
}

TEST_P(OTPTest, PersianAndArabicIndicDigitsAreTheSameCode) {
  // The code in each script; a wrong code in Persian digits is still a wrong try.
  const auto inScript = [](const std::string& ascii, char32_t zero) {
    std::string out;
    for (char c : ascii) {
      // Each digit becomes the script's zero plus its value; Persian 7 is U+06F7. Code points
      // below U+0800 take two UTF-8 bytes, here 0xDB then 0xB7.
      const char32_t r = zero + static_cast<char32_t>(c - '0');  // U+06Fx or U+066x: two bytes
      out.push_back(static_cast<char>(0xC0 | (r >> 6)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
    return out;
  };
  struct Case {
    const char* name;
    char32_t zero;
  };
  // Each case issues a fresh code, which replaces the previous case's row.
  for (const Case& c : {Case{"persian", 0x06F0}, Case{"arabic-indic", 0x0660}}) {
    SCOPED_TRACE(c.name);
    std::string code = issue();
    QV_EXPECT_ERR(store_->VerifyOTP(kPhone, "auth", kPepper, inScript(other(code), c.zero)), kWrong);
    QV_ASSERT_OK(store_->VerifyOTP(kPhone, "auth", kPepper, " " + inScript(code, c.zero) + " "));
  }
}

TEST_P(OTPTest, FiveWrongTriesThenLockOut) {
  std::string code = issue();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    QV_EXPECT_ERR(store_->VerifyOTP(kPhone, "auth", kPepper, other(code)), kWrong);
  }
  // After five wrong tries even the right code is refused, and the row is removed, so the next try
  // finds nothing.
  QV_EXPECT_ERR(store_->VerifyOTP(kPhone, "auth", kPepper, code), kTooMany);
  QV_EXPECT_ERR(store_->VerifyOTP(kPhone, "auth", kPepper, code), kNotFound);
}

TEST_P(OTPTest, ExpiredCodeIsRemoved) {
  std::string code = issue();
  clock_.Advance(minutes(10));
  // Exactly at the expiry the code still works; the row stays for this check.
  clock_.Advance(seconds(1));
  QV_EXPECT_ERR(store_->VerifyOTP(kPhone, "auth", kPepper, code), kExpired);
  // The failed check on an expired code also deletes its row.
  EXPECT_EQ(rows(), 0);
  QV_EXPECT_ERR(store_->VerifyOTP(kPhone, "auth", kPepper, code), kNotFound);
}

TEST_P(OTPTest, CodeAtItsExpiryStillWorks) {
  std::string code = issue();
  clock_.Advance(minutes(10));
  QV_ASSERT_OK(store_->VerifyOTP(kPhone, "auth", kPepper, code));
}

TEST_P(OTPTest, ZeroLifetimeMeansTenMinutes) {
  // A zero lifetime becomes ten minutes, so the code still verifies nine minutes later.
  std::string code = issue("auth", seconds(0));
  clock_.Advance(minutes(9));
  QV_ASSERT_OK(store_->VerifyOTP(kPhone, "auth", kPepper, code));
}

TEST_P(OTPTest, NewerCodeReplacesTheOlder) {
  std::string first = issue();
  std::string second = issue();
  EXPECT_EQ(rows(), 1);
  // Two random codes can coincide, so the old code is tried only when it differs. The row now
  // holds the newer hash, so the old code is a wrong try.
  if (first != second) {
    QV_EXPECT_ERR(store_->VerifyOTP(kPhone, "auth", kPepper, first), kWrong);
  }
  QV_ASSERT_OK(store_->VerifyOTP(kPhone, "auth", kPepper, second));
}

TEST_P(OTPTest, DifferentPepperMakesTheCodeWrong) {
  std::string code = issue();
  QV_EXPECT_ERR(store_->VerifyOTP(kPhone, "auth", "pepper-2", code), kWrong);
}

TEST_P(OTPTest, CodesAreKeptPerPhone) {
  std::string code = issue();
  // The other phone has no row, so the answer is not-found rather than wrong, and the real phone's
  // code stays usable.
  QV_EXPECT_ERR(store_->VerifyOTP("09127654321", "auth", kPepper, code), kNotFound);
  QV_ASSERT_OK(store_->VerifyOTP(kPhone, "auth", kPepper, code));
}

TEST_P(OTPTest, RefusedInputs) {
  struct Case {
    const char* phone;
    const char* purpose;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"12", "auth", "123456", kInvalid},     // bad phone gets the code message
      {kPhone, "reset", "123456", kInvalid},  // unknown purpose
      {kPhone, "auth", "   ", kInvalid},      // empty code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    QV_EXPECT_ERR(store_->VerifyOTP(c.phone, c.purpose, kPepper, c.code), c.message);
  }
  QV_EXPECT_ERR(store_->CreateOTP(kPhone, "reset", kPepper, minutes(10)), "درخواست نامعتبر");
  QV_EXPECT_ERR(store_->CreateOTP("", "auth", kPepper, minutes(10)), "شماره موبایل لازم است");
  QV_EXPECT_ERR(store_->CreateOTP("0912", "auth", kPepper, minutes(10)),
                "شماره موبایل نامعتبر است");
  // None of the refused calls wrote a row.
  EXPECT_EQ(rows(), 0);
}

TEST(HashOTP, DigestOfPepperPhonePurposeCode) {
  // A fixed digest pins the order and form of the hash's inputs. Changing them would make every
  // stored code stop verifying.
  EXPECT_EQ(hashOTP("p", "09121234567", "auth", "123456"),
            "082ac64ba21ab85b114482caf9c8e8139008262053f86b10d1934aeac910bb2a");
}

QV_ON_BOTH_BACKENDS(OTPTest);

}  // namespace
}  // namespace quorvan::store::testing
