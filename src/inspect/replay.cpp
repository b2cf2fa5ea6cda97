#include "inspect/replay.hpp"

#include <span>
#include <vector>

#include "client/request_log.hpp"
#include "net/tcp_conn.hpp"

namespace quorvan::inspect {

boost::asio::awaitable<Result<std::uint64_t>> Replay(std::uint64_t originalId, std::string wire,
                                                     std::string localAddress,
                                                     std::shared_ptr<client::CaptureRing> ring,
                                                     std::chrono::steady_clock::duration timeout) {
  auto local = co_await net::DialTcp(localAddress, timeout);
  if (!local) co_return Fail(local.error().Wrap("local service is not reachable"));
  auto observed = std::make_shared<client::ObservedConn>(
      std::move(*local),
      client::ObservedConn::Watchers{.ring = std::move(ring), .replayOf = originalId, .replay = true});
  observed->SetDeadline(std::chrono::steady_clock::now() + timeout);
  auto sent = co_await observed->Write(std::as_bytes(std::span(wire)));
  // The request asks the service to close after its answer; reading stops at the answer's end
  // by its framing, or at the close, the deadline or an error.
  std::vector<std::byte> buffer(16 * 1024);
  while (sent && !observed->Answered()) {
    auto n = co_await observed->Read(buffer);
    if (!n) break;
  }
  co_await observed->Close();
  observed->Finish();
  const std::uint64_t id = observed->LastRecorded();
  if (id == 0) co_return Fail("the replayed request was not recorded");
  co_return id;
}

}  // namespace quorvan::inspect
