#pragma once
// Settings of the S3-compatible object store (releases and backups).

#include <string>

namespace quorvan::arvan {

struct Config {
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;
  std::string Bucket;
  std::string Prefix;
  std::string BackupPrefix;
  std::string PublicURL;
};

}  // namespace quorvan::arvan
