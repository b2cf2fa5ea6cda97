#include "client/published.hpp"

#include "client/address.hpp"
#include "curl/easy.hpp"

namespace quorvan::client {

Result<std::vector<protocol::TransportInfo>> fetchTransports(const config::ClientConfig& cfg,
                                                             std::chrono::milliseconds timeout,
                                                             std::stop_token stop) {
  curl::CallOptions opts;
  opts.timeout = timeout;
  opts.stop = std::move(stop);
  opts.insecure = cfg.Insecure;
  // The document is a few hundred bytes; anything far larger is not it.
  constexpr std::size_t kMaxDocument = 64 * 1024;
  auto answer = curl::Get(transportsURL(cfg.Server), kMaxDocument, opts);
  if (!answer) return Fail(answer.error());
  if (answer->Status != 200) {
    return Fail("transports document: status " + std::to_string(answer->Status));
  }
  auto doc = protocol::ParseData<protocol::TransportsDoc>(answer->Body);
  if (!doc) return Fail(doc.error().Wrap("transports document"));
  return std::move(doc->Transports);
}

}  // namespace quorvan::client
