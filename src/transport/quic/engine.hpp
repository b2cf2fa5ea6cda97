#pragma once
// The QUIC engine behind quic.hpp: UDP endpoints, connections and streams on ngtcp2 + GnuTLS.
// This header exposes only what the coroutine layer (quic.cpp) needs; the engine itself is
// connection.cpp, udp_endpoint.cpp, server_endpoint.cpp, tls_credentials.cpp and
// stream_buffers.cpp, with what they share in engine_internal.hpp. No ngtcp2 call is made
// outside those files (the library's API changes between versions).
//
// Threading: a Connection, its Streams and its timer are confined to the connection's strand;
// every method below must be called there. The only exceptions are the atomic deadlines of a
// Stream, which any thread may store.
// Waking: waiters park on a steady_timer that never expires (expiry "max") and are woken by
// cancelling it; a wake-up is a hint, the waiter re-checks the state. Cancelling a timer never
// runs the waiter inline, so ngtcp2 callbacks may wake waiters safely.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "net/conn.hpp"
#include "net/wait_list.hpp"
#include "transport/quic/stream_buffers.hpp"
#include "transport/quic/quic.hpp"

struct ngtcp2_conn;
struct ngtcp2_cid;
struct ngtcp2_pkt_hd;
struct ngtcp2_version_cid;

namespace quorvan::transport::quic::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

// A condition variable for coroutines on the connection's strand. Notify may be called from
// inside ngtcp2 callbacks: the woken coroutines resume later, never inline.
class Waiter {
 public:
  // Sleeps until Notify or `deadline`; false when the awaiting coroutine was cancelled.
  boost::asio::awaitable<bool> Wait(net::Deadline deadline = net::kNoDeadline) {
    return net::WaitOn(list_, deadline);
  }
  void Notify() { list_.NotifyAll(); }

 private:
  net::WaitList list_;
};

struct Stream {
  Stream() = default;

  int64_t id = -1;
  // Receive side.
  RecvBuffer recv;
  bool recvFin = false;
  std::optional<uint64_t> peerReset;  // RESET_STREAM code
  // Send side.
  SendBuffer send;
  bool finQueued = false;
  bool finSent = false;
  std::optional<uint64_t> peerStopSending;  // STOP_SENDING code
  bool inSendQueue = false;
  // ngtcp2 has forgotten the stream (both directions finished or reset).
  bool gone = false;
  // The application dropped its connection object.
  bool released = false;
  // Parked after the peer's flow control refused more data; retried on new credit.
  bool blocked = false;

  Waiter readWait;
  Waiter writeWait;
  std::atomic<net::Deadline> readDeadline{net::kNoDeadline};
  std::atomic<net::Deadline> writeDeadline{net::kNoDeadline};
};

using StreamPtr = std::shared_ptr<Stream>;

class Endpoint;
class Connection;
class TlsContext;
using ConnectionPtr = std::shared_ptr<Connection>;

// Connection objects alive in the process (they free themselves when closed, drained or
// timed out; tests check that none is left behind).
std::size_t LiveConnections();

// Errors shown to the application.
Error DeadlineExceeded();
Error CanceledError();

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Strand strand, std::shared_ptr<Endpoint> endpoint, bool server,
             std::shared_ptr<TlsContext> tls, Options options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Strand& GetStrand() const { return strand_; }
  bool IsServer() const { return server_; }

  // --- application side (strand only) ---
  bool HandshakeDone() const { return handshakeDone_; }
  // Set once the connection has ended (or could not be established).
  const std::optional<Error>& Failure() const { return failure_; }
  // Woken on handshake completion, incoming streams, stream credit and the end.
  Waiter& StateWait() { return stateWait_; }

  // A new bidirectional stream; nullptr while the peer's stream limit is reached.
  Result<StreamPtr> OpenStream();
  // The next stream the peer opened, or nullptr.
  StreamPtr PopIncoming();

  // Copies buffered bytes out and hands the flow credit back. 0 when nothing is buffered.
  std::size_t Read(Stream& stream, std::span<std::byte> out);
  // Bytes the writer may still queue before it has to wait for acknowledgements.
  std::size_t WriteSpace(const Stream& stream) const;
  // Queues bytes (at most WriteSpace) and sends what congestion control allows.
  void Write(Stream& stream, std::span<const std::byte> data);
  // Queues FIN after the data written so far.
  void CloseWrite(Stream& stream);
  // The application dropped the stream: finish the send side, stop receiving.
  void Release(Stream& stream);

  // Closes the connection with an application error; no-op once closing. With `linger`, the
  // connection stays for its closing period to repeat the close to a peer that missed it;
  // without, it is freed as soon as the close is sent (also when it was already closing).
  void Close(uint64_t code, std::string_view reason, bool linger = true);

  std::string LocalAddr() const;
  std::string RemoteAddr() const;

  // Makes the connection send a PING now (any reply of the peer's stack answers it) and
  // returns the time it was sent, on the clock of LastReceived; 0 when the connection is not
  // active.
  std::uint64_t ProbePeer();
  // When the last packet of the peer was read (nanoseconds of the engine's clock); 0: never.
  std::uint64_t LastReceived() const;

  // --- engine side ---
  // Client: creates the ngtcp2 connection and sends the first flight.
  Status StartClient(const boost::asio::ip::udp::endpoint& remote, const std::string& verifyName,
                     bool sni, bool verify);
  // Server: creates the ngtcp2 connection from the header of a client's first Initial packet
  // (`hd`, as ngtcp2_accept decoded it). `retriedFrom` is the destination ID of the client's
  // very first Initial when this one carries a valid Retry token (its address is then
  // proven), else null. Returns the connection IDs to route to it (the destination ID of this
  // Initial and ours).
  Result<std::vector<std::string>> StartServer(const ngtcp2_pkt_hd& hd,
                                               const ngtcp2_cid* retriedFrom,
                                               const boost::asio::ip::udp::endpoint& remote);
  // Feeds received datagrams (one GRO batch: `len` bytes in segments of `segment`).
  void OnDatagrams(const uint8_t* data, std::size_t len, std::size_t segment,
                   const boost::asio::ip::udp::endpoint& from);
  // After a batch of OnDatagrams: send, re-arm the timer, surface events.
  void AfterReceive();
  // Server: called once when the handshake completes (on the connection's strand).
  std::function<void(ConnectionPtr)> onEstablished;
  // Server: called when the connection frees its routing entries.
  std::function<void(const std::vector<std::string>&)> onFreed;
  std::function<void(const std::string&)> onNewId;
  // Server: called once when the handshake is over, completed or not (on the connection's
  // strand, possibly inside an ngtcp2 callback: it must not re-enter the connection).
  std::function<void()> onHandshakeOver;
  std::function<void(const std::string&)> onRetireId;

  struct Impl;

 private:
  friend struct Impl;
  void surface();
  Strand strand_;
  std::shared_ptr<Endpoint> endpoint_;
  bool server_;
  std::shared_ptr<TlsContext> tls_;
  Options options_;
  Waiter stateWait_;
  boost::asio::steady_timer timer_;
  std::unique_ptr<Impl> impl_;
  bool handshakeDone_ = false;
  std::optional<Error> failure_;
};

// A UDP socket with GSO/GRO and a receive loop on its strand. Sending is a plain sendmsg on the
// descriptor and may be called from any strand.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(Strand strand, boost::asio::ip::udp::socket socket);
  virtual ~Endpoint();

  const Strand& GetStrand() const { return strand_; }
  const boost::asio::ip::udp::endpoint& Local() const { return local_; }
  // Sends `len` bytes as datagrams of `segment` bytes (the last may be shorter).
  // Returns false when the socket buffer is full (the caller retries later).
  bool Send(const boost::asio::ip::udp::endpoint& to, const uint8_t* data, std::size_t len,
            std::size_t segment);
  void StartReceiving();
  void Close();
  bool Closed() const { return closed_.load(); }

 protected:
  // Strand only. `data` is valid during the call.
  virtual void Deliver(const uint8_t* data, std::size_t len, std::size_t segment,
                       const boost::asio::ip::udp::endpoint& from) = 0;
  virtual void DrainDone() {}
  // Hands the receive buffer (which Deliver's `data` points into) to the caller; the endpoint
  // continues with a fresh one.
  std::unique_ptr<uint8_t[]> TakeReceiveBuffer();

 private:
  static constexpr std::size_t kReceiveBatch = 4;
  void receive();
  void drain();
  Strand strand_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
  std::atomic<bool> gso_{true};
  std::atomic<bool> closed_{false};
  int fd_ = -1;  // read by senders on other strands; the socket closes only in the destructor
  // Receive buffers for one recvmmsg call: one while traffic is light, more once a call
  // fills them all. rxCurrent_ is the one Deliver is reading.
  std::vector<std::unique_ptr<uint8_t[]>> rxbufs_;
  std::size_t rxCurrent_ = 0;
  std::size_t rxsize_ = 0;
  bool gro_ = false;
};

// TLS material shared by the connections of one listener or dial.
class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> Server(const ServerTLS& tls);
  static Result<std::shared_ptr<TlsContext>> Client(const ClientTLS& tls);
  ~TlsContext();
  void* Credentials() const { return cred_; }

 private:
  TlsContext() = default;
  void* cred_ = nullptr;
};

// The listener's socket: routes datagrams to connections by destination connection ID,
// answers unknown versions, answers packets of connections it does not know with a stateless
// reset, and admits new clients: up to Options::maxHandshakes handshakes in progress, and
// from Options::retryThreshold on only clients that proved their address through a Retry.
class ServerEndpoint : public Endpoint {
 public:
  ServerEndpoint(Strand strand, boost::asio::ip::udp::socket socket,
                 std::shared_ptr<TlsContext> tls, Options options);

  // Handshake-complete connections ready for Accept (strand of this endpoint).
  std::deque<ConnectionPtr> ready;
  Waiter readyWait;
  bool listenerClosed = false;
  // Closes every connection and the socket (strand of this endpoint).
  void Shutdown();

 protected:
  void Deliver(const uint8_t* data, std::size_t len, std::size_t segment,
               const boost::asio::ip::udp::endpoint& from) override;

 private:
  ConnectionPtr lookup(const uint8_t* cid, std::size_t len);
  void route(ConnectionPtr conn, const uint8_t* data, std::size_t len, std::size_t segment,
             const boost::asio::ip::udp::endpoint& from, bool whole);
  ConnectionPtr accept(const uint8_t* data, std::size_t len,
                       const boost::asio::ip::udp::endpoint& from);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, std::size_t len,
                              const boost::asio::ip::udp::endpoint& from);
  void sendStatelessReset(const uint8_t* cid, std::size_t cidlen, std::size_t triggerLen,
                          const boost::asio::ip::udp::endpoint& from);
  void sendRetry(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& from);
  void sendInvalidToken(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& from);

  std::shared_ptr<TlsContext> tls_;
  Options options_;  // statelessResetKey is always set here (random when the caller gave none)
  std::array<unsigned char, 32> retrySecret_{};
  // Server connections created and not yet past their handshake; each decrements it from its
  // own strand (a connection keeps its endpoint alive).
  std::atomic<std::size_t> handshaking_{0};
  std::mutex mutex_;  // routes_ and conns_: connections add and retire IDs from their strands
  std::unordered_map<std::string, ConnectionPtr> routes_;
  std::unordered_map<Connection*, ConnectionPtr> conns_;
};

// The dialler's socket: everything goes to its one connection (same strand).
class ClientEndpoint : public Endpoint {
 public:
  using Endpoint::Endpoint;
  void Attach(std::weak_ptr<Connection> conn) { conn_ = std::move(conn); }

 protected:
  void Deliver(const uint8_t* data, std::size_t len, std::size_t segment,
               const boost::asio::ip::udp::endpoint& from) override;
  void DrainDone() override;

 private:
  std::weak_ptr<Connection> conn_;
  bool pending_ = false;
};

// Parses a listen address like ":4433" (every interface) or "127.0.0.1:0".
Result<boost::asio::ip::udp::endpoint> ParseUdpListenAddress(std::string_view address);
std::string FormatUdp(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace quorvan::transport::quic::detail
