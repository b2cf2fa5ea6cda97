#pragma once
// The stream handed out by Tunnel::OpenStream: passes everything through to the session's
// stream and gives the tunnel's stream slot back on its first Close.

#include <atomic>
#include <memory>

#include "net/conn.hpp"
#include "registry/registry.hpp"

namespace quorvan::registry {

class CountedConn : public net::Conn {
 public:
  CountedConn(net::ConnPtr inner, TunnelPtr tunnel);
  ~CountedConn() override;

  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override;
  boost::asio::awaitable<Status> Write(std::span<const std::byte> data) override;
  boost::asio::awaitable<Status> Close() override;
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }

 private:
  void release();

  net::ConnPtr inner_;
  TunnelPtr tunnel_;
  std::atomic<bool> released_{false};
};

}  // namespace quorvan::registry
