#pragma once
// TlsConn: TLS over a TCP socket, driven straight through OpenSSL with a buffer BIO of its
// own. asio::ssl::stream moves one record (at most 17 KiB) per socket operation and handler
// hop; here the ciphertext of a whole write (up to 256 KiB of plaintext, sixteen records) goes
// to the kernel in one system call, and one read takes every record that has arrived.
//
// Threading: as every Conn (one Read and one Write in flight at once, from any coroutines on
// any threads); every OpenSSL call runs on the connection's strand, interleaved only at the
// socket waits. Handshake is awaited once, before any Read or Write; like them it honours the
// awaiting coroutine's cancellation, so callers race it against a timer.
// Memory: the ciphertext buffers start at one record each and grow with the traffic; after
// small writes the large ones are given back, so an idle tunnel connection stays small.
// Failure: handshake errors are OpenSSL's (Asio's ssl category) or the socket's. After the
// peer's close_notify, or the socket's end, Read fails with ErrorKind::kEof.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "net/conn.hpp"
#include "net/socket_io.hpp"
#include "net/wait_list.hpp"

namespace quorvan::transport::tcptls {

class TlsConn final : public net::Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  enum class Role { kClient, kServer };

  // `socket` must already run on `strand`. Fails only when OpenSSL cannot set up the session.
  static Result<std::shared_ptr<TlsConn>> New(Strand strand, boost::asio::ip::tcp::socket socket,
                                              SSL_CTX* ctx, Role role);
  ~TlsConn() override;

  // For settings that must be made before the handshake (server name) and for its outcome
  // (verification result).
  SSL* NativeHandle() const { return ssl_; }
  boost::asio::awaitable<boost::system::error_code> Handshake();
  // Drops the connection without a closing handshake; callable from any thread (aborts a
  // handshake in progress).
  void Abort();

  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override;
  boost::asio::awaitable<Status> Write(std::span<const std::byte> data) override;
  boost::asio::awaitable<Status> WriteV(std::span<const std::span<const std::byte>> parts) override;
  boost::asio::awaitable<Status> Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  boost::asio::any_io_executor Executor() const override { return strand_; }
  void SetReadDeadline(net::Deadline deadline) override;
  void SetWriteDeadline(net::Deadline deadline) override;

 private:
  struct Bio;
  TlsConn(Strand strand, boost::asio::ip::tcp::socket socket);

  boost::asio::awaitable<boost::system::error_code> handshakeOnStrand();
  boost::asio::awaitable<Result<std::size_t>> readOnStrand(std::span<std::byte> buffer);
  boost::asio::awaitable<Status> writeOnStrand(std::span<const std::span<const std::byte>> parts);
  boost::asio::awaitable<Status> closeOnStrand();

  // Reads ciphertext from the socket (at least one byte, or the error).
  boost::asio::awaitable<boost::system::error_code> fill(bool useDeadline);
  // Sends all pending ciphertext, one socket write at a time across coroutines.
  boost::asio::awaitable<boost::system::error_code> flush(bool useDeadline);
  static boost::asio::awaitable<void> flushDetached(std::shared_ptr<TlsConn> self);
  // Encrypts plaintext into the pending ciphertext.
  boost::system::error_code encrypt(std::span<const std::byte> plain);
  // What a failed read or write reports: closed, deadline, or the error itself.
  Error ioError(const boost::system::error_code& ec) const;

  Strand strand_;
  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::string local_;
  std::string remote_;
  bool handshakeDone_ = false;
  bool closed_ = false;

  // Received ciphertext not yet taken by OpenSSL: [inBegin_, inEnd_) of in_.
  std::unique_ptr<std::byte[]> in_;
  std::size_t inCapacity_ = 0;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  bool inFilledUp_ = false;  // the last socket read filled all the room it had
  net::ReadRun readRun_;
  // Ciphertext waiting for the socket, and the batch the socket is writing.
  std::vector<std::byte> out_;
  std::vector<std::byte> sending_;
  bool socketWriting_ = false;
  net::WaitList socketWriters_;
  // Small plaintext parts of one WriteV gathered into one record.
  std::vector<std::byte> stage_;

  boost::asio::steady_timer readTimer_;
  boost::asio::steady_timer writeTimer_;
  std::atomic<net::Deadline> readDeadline_{net::kNoDeadline};
  std::atomic<net::Deadline> writeDeadline_{net::kNoDeadline};
};

}  // namespace quorvan::transport::tcptls
