/*
 * Writes and reads the JSON record of the last renewal attempt in the data directory. WriteAttempt
 * stamps an unset time, sets the fields in a fixed order and replaces the file whole. ReadAttempt
 * gives nullopt for a missing, malformed or incomplete file rather than a partial record.
 */
#include "certrenew/status.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "certs/openssl.hpp"
#include "common/file.hpp"
#include "common/timefmt.hpp"

namespace quorvan::certrenew {

quorvan::Status WriteAttempt(const std::string& dir, Attempt attempt) {
  // An empty directory writes nothing and reports success, which is how Run behaves when DataDir
  // is unset.
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + dir + ": " + ec.message());
  if (attempt.Time == std::chrono::system_clock::time_point{}) {
    attempt.Time = std::chrono::system_clock::now();
  }
  nlohmann::ordered_json j;
  // Nanosecond RFC 3339 in UTC; ReadAttempt parses it back with ParseRFC3339.
  j["time"] = FormatRFC3339Nano(attempt.Time, TimeZone::kUTC);
  j["ok"] = attempt.OK;
  j["renewed"] = attempt.Renewed;
  j["message"] = attempt.Message;
  j["days_left"] = attempt.DaysLeft;
  if (!attempt.NotAfter.empty()) j["not_after"] = attempt.NotAfter;
  // Messages quote outside text (lego's errors): invalid bytes are replaced, not thrown on.
  const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string path = (std::filesystem::path(dir) / kStatusFile).string();
  // Replaced whole: the panel reads it at any moment.
  return WriteFileAtomic(path, text, 0644);
}

std::optional<Attempt> ReadAttempt(const std::string& dir) {
  auto text = ReadWholeFile((std::filesystem::path(dir) / kStatusFile).string());
  if (!text) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(*text);
    Attempt a;
    auto t = ParseRFC3339(j.at("time").get<std::string>());
    // An unparsable time rejects the whole record.
    if (!t) return std::nullopt;
    a.Time = *t;
    a.OK = j.at("ok").get<bool>();
    a.Renewed = j.at("renewed").get<bool>();
    a.Message = j.at("message").get<std::string>();
    a.DaysLeft = j.at("days_left").get<int>();
    // Only not_after is optional. j.at throws on any other absent field or a wrong type, and that
    // throw lands in the catch below.
    if (j.contains("not_after")) a.NotAfter = j.at("not_after").get<std::string>();
    return a;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace quorvan::certrenew
