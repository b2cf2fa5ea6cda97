#pragma once
// The object store (ArvanCloud's S3-compatible storage): make sure the bucket exists, upload a
// backup, list the backups, download one. Requests go over libcurl, signed with AWS Signature
// Version 4 (region us-east-1, path-style addressing: the bucket is the first path segment).
//
// Keys. A backup is stored under the backup prefix followed by its bare file name; prefixes
// are normalised to "a/b/" form ("" stays "", an empty backup prefix means "backups/").
//
// Threading. A Client is immutable after New() and may be shared by threads. Every operation
// blocks on the network: call it from a blocking pool (common/blocking.hpp), never from an I/O
// thread. Each takes the caller's stop token: requesting a stop aborts the transfer in flight
// (within about a second) with a kCanceled error. The client sets no overall time limit of its
// own; a connection that makes no progress for two minutes is given up.
//
// Failures. Not configured: "Arvan S3 is not configured" (listing, download) or "Arvan S3 is
// not configured (Access/Secret/Endpoint/Bucket)" (upload). Errors of the service pass up as it
// words them: "<Code>: <Message>" from its XML answer (e.g. "NoSuchKey: The specified key does
// not exist."), else "HTTP <status>"; transport failures carry libcurl's text. A CA file
// (ARVAN_CA_FILE) replaces the system's roots for the endpoint's certificate; one that does not
// exist is refused by New().

#include <chrono>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "arvan/config.hpp"
#include "common/error.hpp"

namespace quorvan::arvan {

// One listed object.
struct Object {
  std::string Name;  // the key's last path element
  std::string Key;
  std::string URL;  // left empty by the listing
  std::int64_t Size = 0;
  std::chrono::system_clock::time_point LastModified;
};

// Trims white space and every "/" at both ends; a non-empty result gets one trailing "/".
std::string normalizePrefix(std::string_view prefix);

// Backups hold every phone number and payment: they must never be reachable where the release
// files are published. Refused, with the settings named:
//   - a release prefix (ARVAN_PREFIX) and a backup prefix (ARVAN_BACKUP_PREFIX) of which one
//     holds the other, once backups can be written (keys set) or a public base URL is set;
//   - a public base URL (ARVAN_PUBLIC_BASE_URL) with an empty release prefix (it would serve
//     the whole bucket), or whose path ends in the backup prefix.
Status CheckBackupsPrivate(const Config& cfg);

class Client {
 public:
  // Cleans the settings and, when endpoint, access key, secret key and bucket are all set,
  // prepares the S3 side (TLS unless the endpoint starts with "http://"). An endpoint that is
  // not a bare host[:port] after its scheme is refused, and so are settings that
  // CheckBackupsPrivate refuses.
  static Result<Client> New(Config cfg);

  // The S3 side exists, or a public base address is set.
  bool Enabled() const { return s3_.has_value() || !cfg_.PublicURL.empty(); }
  bool S3Ready() const { return s3_.has_value(); }
  const Config& Settings() const { return cfg_; }
  const std::string& Prefix() const { return prefix_; }
  const std::string& BackupPrefix() const { return backupPrefix_; }

  // Creates the bucket when it does not exist (HEAD on the bucket, then PUT); nothing at all
  // when not ready. A check the service refuses (401/403: keys that may write objects but not
  // ask about the bucket) fails with kind kRefused, "bucket check refused (HTTP 403)".
  Status EnsureBucket(std::stop_token stop) const;
  // Every object under the backup prefix (all pages, deeper "folders" included, folder
  // markers skipped), in ascending key order.
  Result<std::vector<Object>> ListBackups(std::stop_token stop) const;
  // Stores `data` (exactly `size` bytes) under the backup prefix + the last path element of
  // `fileName`, as "application/x-sqlite3".
  Status UploadBackup(std::stop_token stop, std::string_view fileName, std::istream& data,
                      std::int64_t size) const;
  // Stores `data` under `key`, replacing any object there; an empty content type means
  // "application/octet-stream".
  Status UploadKey(std::stop_token stop, std::string_view key, std::istream& data,
                   std::int64_t size, std::string_view contentType) const;
  // Fetches the object named by `nameOrKey` (a key when it contains "/", else a backup name)
  // into `localPath` (parents made 0755, file created or truncated 0600). A failed download
  // leaves the partial file for the caller to remove.
  Status DownloadBackup(std::stop_token stop, std::string_view nameOrKey,
                        const std::string& localPath) const;
  // Copies the whole object to `out`; returns the bytes copied.
  Result<std::int64_t> DownloadKey(std::stop_token stop, std::string_view key,
                                   std::ostream& out) const;

 private:
  struct S3 {
    std::string base;  // "https://host[:port]/<bucket>"
  };
  Client() = default;
  Result<std::vector<Object>> listPrefix(std::stop_token stop, const std::string& prefix) const;

  Config cfg_;
  std::string prefix_;
  std::string backupPrefix_;
  std::optional<S3> s3_;
};

}  // namespace quorvan::arvan
