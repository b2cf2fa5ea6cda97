#pragma once
// The administrators' view of the server itself: the live load figures behind the site panel's
// card (/api/admin/metrics) and the certificate card. Given the settings (DATA_DIR, TLS_CERT),
// where the host's load figures are read, the certificate being served and the clock; nothing
// else of the portal.
//
// Threading: no state of its own beyond what it is given; calls may run at once.
// Lifetime: the settings outlive the area.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "certrenew/served.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"
#include "web/certview.hpp"

namespace quorvan::web {

class ServerStatusArea {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `procRoot` "": /proc. `servedCert` null (or nothing served): the card reads TLS_CERT.
  // `now` empty: the system clock.
  ServerStatusArea(const config::ServerConfig& cfg, std::string procRoot,
                   std::shared_ptr<const certrenew::ServedCertificate> servedCert, Clock now);

  // GET /api/admin/metrics: disk, memory, load and a CPU share over a short wait, as JSON.
  boost::asio::awaitable<http::Response> Metrics(http::Request& request, store::User& admin);
  // The certificate card's data, read from the files on every call.
  CertView Certificate() const;

 private:
  const config::ServerConfig& cfg_;
  std::string procRoot_;
  std::shared_ptr<const certrenew::ServedCertificate> servedCert_;
  Clock now_;
};

}  // namespace quorvan::web
