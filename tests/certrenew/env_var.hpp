#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quorvan::certrenew::testing {

// Sets an environment value for one test (null: unsets it), restoring the old one afterwards.
class EnvVar {
 public:
  EnvVar(const char* key, const char* value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    if (value) ::setenv(key, value, 1);
    else ::unsetenv(key);
  }
  ~EnvVar() {
    if (old_) ::setenv(key_, old_->c_str(), 1);
    else ::unsetenv(key_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* key_;
  std::optional<std::string> old_;
};

}  // namespace quorvan::certrenew::testing
