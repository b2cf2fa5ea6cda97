/*
 * Fills ServerConfig::OTPPepper from the install's secret file unless it is already set, making
 * DataDir and the file when needed; each secret byte becomes two lowercase hex characters, so 32
 * bytes give 64.
 */
#include "config/signin_secret.hpp"

#include <filesystem>
#include <string>

#include "common/dirs.hpp"
#include "common/secret_file.hpp"

namespace quorvan::config {

Status LoadSignInSecret(ServerConfig& cfg, IfMissing ifMissing) {
  if (!cfg.OTPPepper.empty()) return {};
  const std::string path =
      (std::filesystem::path(cfg.DataDir) / std::string(kSignInSecretFile)).string();
  std::error_code ec;
  // When exists() itself fails, ec is set and the load below runs, so the failure is reported
  // instead of being taken for a missing file.
  if (ifMissing == IfMissing::kLeaveEmpty && !std::filesystem::exists(path, ec) && !ec) return {};
  if (auto made = MakeDirs(cfg.DataDir); !made) return Fail(made.error().Wrap("sign-in secret"));
  auto secret = LoadOrCreateSecret(path, kSignInSecretBytes);
  if (!secret) return Fail(secret.error().Wrap("sign-in secret"));
  // Hex keeps the pepper printable text, as a set OTP_PEPPER is.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * secret->size());
  for (const char c : *secret) {
    const auto b = static_cast<unsigned char>(c);
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  cfg.OTPPepper = std::move(hex);
  return {};
}

}  // namespace quorvan::config
