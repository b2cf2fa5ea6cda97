#pragma once
// The backups area: the backup panel's two buttons (back the database up to the object store
// now, restore a listed backup) and the list of stored backups the panel shows. Given the
// backup service, the object store, the blocking pool and the log; nothing else of the portal.
// Every transfer watches the browser and stops when it goes away.
//
// Threading: no state of its own; calls may run at once.
// Lifetime: the pool and the logger outlive the area; the services are shared.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "arvan/client.hpp"
#include "backup/service.hpp"
#include "common/blocking.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "log/logger.hpp"
#include "store/store.hpp"

namespace quorvan::web {

class BackupsArea {
 public:
  // `arvan` null: no object store.
  BackupsArea(std::shared_ptr<const backup::Service> backup,
              std::shared_ptr<const arvan::Client> arvan, BlockingPool& blocking,
              const log::Logger& log)
      : backup_(std::move(backup)), arvan_(std::move(arvan)), blocking_(blocking), log_(log) {}

  // POST /api/admin/backup.
  boost::asio::awaitable<http::Response> Create(http::Request& request, store::User& admin);
  // POST /api/admin/restore (field "name").
  boost::asio::awaitable<http::Response> Restore(http::Request& request, store::User& admin);
  // Stored backups newest first; empty when there is no object store, on a listing error, or
  // when the browser goes away meanwhile.
  boost::asio::awaitable<std::vector<arvan::Object>> List(http::Request& request);

 private:
  bool s3Ready() const { return arvan_ && arvan_->S3Ready(); }

  std::shared_ptr<const backup::Service> backup_;
  std::shared_ptr<const arvan::Client> arvan_;
  BlockingPool& blocking_;
  const log::Logger& log_;
};

}  // namespace quorvan::web
