#pragma once
// ByteStream: one stream type for the WebSocket layer whatever carries it (a plain socket, a
// TLS stream, Beast's tcp_stream or a TLS stream over one), so that Beast's WebSocket code is
// instantiated once. Reads first drain the bytes that the HTTP server had already buffered
// past the upgrade request.
//
// Internal to the websocket module. Threading: like the wrapped stream, one read and one write
// at a time, all initiated on the owner's strand (the executor given here).

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <cstring>
#include <memory>
#include <string>

namespace quorvan::transport::websocket::detail {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
// Handlers reach the wrapped stream bound to the owner's executor: the type-erased handler's
// own executor cannot take the posts that Beast's and Asio's operations make.
using IoHandler = asio::executor_binder<asio::any_completion_handler<void(ErrorCode, std::size_t)>,
                                        asio::any_io_executor>;
using TeardownHandler =
    asio::executor_binder<asio::any_completion_handler<void(ErrorCode)>, asio::any_io_executor>;

// Up to 16 buffers of a gather write; more are left for the next write_some.
struct ConstBuffers {
  std::array<asio::const_buffer, 16> items;
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return items.data(); }
  const asio::const_buffer* end() const { return items.data() + count; }
};

class ByteStream {
 public:
  using executor_type = asio::any_io_executor;

  struct Impl {
    virtual ~Impl() = default;
    virtual void ReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void WriteSome(const ConstBuffers& buffers, IoHandler handler) = 0;
    virtual void Teardown(boost::beast::role_type role, TeardownHandler handler) = 0;
    virtual void TeardownNow(boost::beast::role_type role, ErrorCode& ec) = 0;
    // Closes the socket at once; pending operations fail.
    virtual void CloseNow() = 0;
    virtual std::string LocalAddr() = 0;
    virtual std::string RemoteAddr() = 0;
  };

  ByteStream(executor_type executor, std::unique_ptr<Impl> impl, std::string buffered = {})
      : executor_(std::move(executor)), impl_(std::move(impl)), buffered_(std::move(buffered)) {}

  executor_type get_executor() const noexcept { return executor_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer b(*it); b.size() > 0) {
        first = b;
        break;
      }
    }
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          startRead(buffer, std::move(handler));
        },
        token, first);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    ConstBuffers list;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && list.count < list.items.size(); ++it) {
      if (asio::const_buffer b(*it); b.size() > 0) list.items[list.count++] = b;
    }
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const ConstBuffers& list) {
          impl_->WriteSome(list, bind<void(ErrorCode, std::size_t)>(std::move(handler)));
        },
        token, list);
  }

  Impl& impl() { return *impl_; }

  // Beast's own time-outs (unused here) close the socket through this.
  friend void beast_close_socket(ByteStream& s) { s.impl_->CloseNow(); }
  friend void teardown(boost::beast::role_type role, ByteStream& s, ErrorCode& ec) {
    s.impl_->TeardownNow(role, ec);
  }
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, ByteStream& s, Handler&& handler) {
    s.impl_->Teardown(role, s.bind<void(ErrorCode)>(std::forward<Handler>(handler)));
  }

 private:
  template <typename Signature, typename Handler>
  auto bind(Handler&& handler) {
    return asio::bind_executor(
        executor_, asio::any_completion_handler<Signature>(std::forward<Handler>(handler)));
  }

  template <typename Handler>
  void startRead(asio::mutable_buffer buffer, Handler&& handler) {
    if (buffered_.empty() || buffer.size() == 0) {
      impl_->ReadSome(buffer, bind<void(ErrorCode, std::size_t)>(std::move(handler)));
      return;
    }
    const std::size_t n = std::min(buffer.size(), buffered_.size());
    std::memcpy(buffer.data(), buffered_.data(), n);
    buffered_.erase(0, n);
    // Completions never run inside the initiating call.
    asio::post(executor_, [h = std::move(handler), n]() mutable { std::move(h)(ErrorCode{}, n); });
  }

  executor_type executor_;
  std::unique_ptr<Impl> impl_;
  std::string buffered_;
};

}  // namespace quorvan::transport::websocket::detail
