#include "mitm/tls_stream.hpp"

#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

namespace corvane::mitm {

namespace {

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket& socket, SSL_CTX* ctx, Role role) : socket_(socket), ssl_(SSL_new(ctx)) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls stream buffers");
    BIO_meth_set_write_ex(m, &TlsStream::bio_write);
    BIO_meth_set_read_ex(m, &TlsStream::bio_read);
    BIO_meth_set_ctrl(m, &TlsStream::bio_ctrl);
    return m;
  }();
  error_code ec;
  socket_.non_blocking(true, ec);
  BIO* bio = ssl_ && method ? BIO_new(method) : nullptr;
  if (!bio) {
    // Out of memory: every operation fails.
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    read_error_ = write_error_ = asio::ssl::error::unexpected_result;
    ERR_clear_error();
    return;
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  // A write never needs a read: the peer cannot start a new handshake under one.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  // Idle connections keep no record buffers.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  if (role == Role::server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
}

// ---------------------------------------------------------------------------------------------
// The BIO: OpenSSL's reads take from the input buffer, its writes join the output queue.

int TlsStream::bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self->out_end_ + size > self->out_.capacity()) self->make_output_room(size);
  std::memcpy(self->out_.data() + self->out_end_, data, size);
  self->out_end_ += size;
  self->queued_ += size;
  *written = size;
  return 1;
}

int TlsStream::bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t have = self->in_end_ - self->in_begin_;
  if (have == 0) {
    // The end of the socket is not the end of the TLS stream: the caller tells the two apart.
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  const std::size_t n = std::min(have, size);
  std::memcpy(data, self->in_.data() + self->in_begin_, n);
  self->in_begin_ += n;
  *read = n;
  return 1;
}

long TlsStream::bio_ctrl(BIO* bio, int cmd, long, void*) {
  const auto* self = static_cast<const TlsStream*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->in_end_ - self->in_begin_);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->out_end_ - self->out_sent_);
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Socket I/O

void TlsStream::compact_input() {
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_begin_ > 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
}

// OpenSSL asks for more only once it has taken every byte held, so before a wait for the
// socket the input buffer is empty, and goes back.
void TlsStream::release_input() {
  if (!in_ || in_begin_ != in_end_) return;
  in_.reset();
  in_begin_ = in_end_ = 0;
}

void TlsStream::make_output_room(std::size_t size) {
  const std::size_t pending = out_end_ - out_sent_;
  std::size_t capacity = pending + size <= SMALL_OUTPUT ? SMALL_OUTPUT : OUTPUT_CAPACITY;
  while (capacity < pending + size) capacity *= 2;
  if (out_ && capacity <= out_.capacity()) {
    std::memmove(out_.data(), out_.data() + out_sent_, pending);
  } else {
    IoBuffer bigger(capacity);
    if (pending > 0) std::memcpy(bigger.data(), out_.data() + out_sent_, pending);
    out_ = std::move(bigger);
  }
  out_sent_ = 0;
  out_end_ = pending;
}

void TlsStream::release_buffers() {
  release_input();
  if (out_sent_ == out_end_) {
    out_.reset();
    out_sent_ = out_end_ = 0;
  }
  if (staged_.empty()) staged_.shrink_to_fit();
}

TlsStream::Io TlsStream::receive(error_code& ec) {
  if (in_eof_) {
    ec = asio::ssl::error::stream_truncated;
    return Io::failed;
  }
  if (!in_) in_ = IoBuffer(INPUT_CAPACITY);
  compact_input();
  if (in_end_ == in_.capacity()) {
    // OpenSSL takes whatever is there before it asks for more: never full here.
    ec = asio::ssl::error::unexpected_result;
    return Io::failed;
  }
  error_code rec;
  const std::size_t n = socket_.read_some(asio::buffer(in_.data() + in_end_, in_.capacity() - in_end_), rec);
  if (would_block(rec)) return Io::would_block;
  if (rec == asio::error::eof) {
    // OpenSSL wanted more: whatever came, the stream was cut.
    in_eof_ = true;
    ec = asio::ssl::error::stream_truncated;
    return Io::failed;
  }
  if (rec) {
    ec = rec;
    return Io::failed;
  }
  in_end_ += n;
  return Io::done;
}

TlsStream::Io TlsStream::send_queued() {
  if (write_error_) return Io::failed;
  while (out_sent_ < out_end_) {
    error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(out_.data() + out_sent_, out_end_ - out_sent_), ec);
    if (would_block(ec)) return Io::would_block;
    if (ec) {
      write_error_ = ec;
      return Io::failed;
    }
    out_sent_ += n;
    sent_ += n;
  }
  out_.reset();
  out_sent_ = out_end_ = 0;
  return Io::done;
}

TlsStream::error_code TlsStream::failure(int ssl_result) {
  const int kind = SSL_get_error(ssl_, ssl_result);
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (code != 0) return {static_cast<int>(code), asio::error::get_ssl_category()};
  return asio::ssl::error::unexpected_result;
}

// ---------------------------------------------------------------------------------------------
// Steps

TlsStream::Want TlsStream::flush_step(std::uint64_t mark, error_code& ec) {
  if (sent_ >= mark) return Want::nothing;
  switch (send_queued()) {
    case Io::done:
      return Want::nothing;
    case Io::would_block:
      return Want::write;
    case Io::failed:
      break;
  }
  ec = write_error_;
  return Want::nothing;
}

TlsStream::Want TlsStream::handshake_step(error_code& ec) {
  if (!ssl_) {
    ec = read_error_;
    return Want::nothing;
  }
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return flush_step(queued_, ec);
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
      ec = failure(r);
      send_queued();  // the alert, if it can leave at once
      return Want::nothing;
    }
    // Our flight goes before we wait for the peer's.
    if (const Want want = flush_step(queued_, ec); want != Want::nothing || ec) return want;
    switch (receive(ec)) {
      case Io::done:
        continue;
      case Io::would_block:
        release_input();
        return Want::read;
      case Io::failed:
        return Want::nothing;
    }
  }
}

TlsStream::Want TlsStream::read_step(asio::mutable_buffer buffer, std::size_t& n, error_code& ec) {
  if (buffer.size() == 0) return Want::nothing;
  // Records that carry no plaintext (key updates, empty records) are bounded per step too.
  std::size_t received = 0;
  for (;;) {
    while (!read_error_ && n < buffer.size()) {
      std::size_t got = 0;
      ERR_clear_error();
      const int r = SSL_read_ex(ssl_, static_cast<char*>(buffer.data()) + n, buffer.size() - n, &got);
      if (r == 1) {
        n += got;
        continue;
      }
      if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) break;
      read_error_ = failure(r);
    }
    // A key update that asks for ours leaves OpenSSL owing the answer until its next write
    // (or the next handshake record): a stream only read from would never give it. The read
    // writes it now.
    if (!read_error_ && SSL_get_key_update_type(ssl_) != SSL_KEY_UPDATE_NONE) {
      ERR_clear_error();
      if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) == 1) {
        const int r = SSL_do_handshake(ssl_);
        if (r != 1 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) read_error_ = failure(r);
      }
      ERR_clear_error();
    }
    // What the reads produced (a key update, an alert) leaves before the read completes. A
    // failed stream sends what goes at once and waits for nothing.
    if (sent_ < queued_ && send_queued() == Io::would_block && (!read_error_ || read_error_ == asio::error::eof))
      return Want::write;
    if (n > 0) return Want::nothing;
    if (read_error_) {
      ec = read_error_;
      return Want::nothing;
    }
    if (received >= fair_share_) return Want::yield;
    error_code rec;
    const std::size_t before = in_end_ - in_begin_;
    switch (receive(rec)) {
      case Io::done:
        received += in_end_ - in_begin_ - before;
        continue;
      case Io::would_block:
        release_input();
        return Want::read;
      case Io::failed:
        read_error_ = rec;
        continue;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Sealing

void TlsStream::seal_piece(asio::const_buffer piece, error_code& ec) {
  if (!ssl_ || write_error_) {
    ec = write_error_ ? write_error_ : read_error_;
    return;
  }
  std::size_t written = 0;
  ERR_clear_error();
  // The BIO takes every byte, so the whole piece is sealed or the stream has failed.
  if (SSL_write_ex(ssl_, piece.data(), piece.size(), &written) != 1 || written != piece.size()) {
    ec = failure(0);
    write_error_ = ec;
  }
}

void TlsStream::seal_staged(error_code& ec) {
  if (staged_.empty()) return;
  seal_piece(asio::buffer(staged_), ec);
  staged_.clear();
}

// ---------------------------------------------------------------------------------------------
// Awaitable forms

asio::awaitable<TlsStream::error_code> TlsStream::co_handshake(asio::const_buffer initial) {
  if (initial.size() > 0) {
    in_ = IoBuffer(std::max(INPUT_CAPACITY, initial.size()));
    std::memcpy(in_.data(), initial.data(), initial.size());
    in_begin_ = 0;
    in_end_ = initial.size();
  }
  error_code ec;
  for (;;) {
    const Want want = handshake_step(ec);
    if (want == Want::nothing) co_return ec;
    auto [wait_ec] = co_await socket_.async_wait(
        want == Want::read ? asio::socket_base::wait_read : asio::socket_base::wait_write, tuple_awaitable);
    if (wait_ec) co_return wait_ec;
  }
}

asio::awaitable<std::pair<TlsStream::error_code, std::size_t>> TlsStream::co_read_some(asio::mutable_buffer buffer) {
  if (since_yield_ >= fair_share_) {
    since_yield_ = 0;
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
  }
  std::size_t n = 0;
  error_code ec;
  for (;;) {
    const Want want = read_step(buffer, n, ec);
    if (want == Want::nothing) {
      since_yield_ += n;
      co_return std::pair{ec, n};
    }
    since_yield_ = 0;
    if (want == Want::yield) {
      co_await asio::post(socket_.get_executor(), asio::use_awaitable);
      continue;
    }
    auto [wait_ec] = co_await socket_.async_wait(
        want == Want::read ? asio::socket_base::wait_read : asio::socket_base::wait_write, tuple_awaitable);
    if (wait_ec) co_return std::pair{n > 0 ? error_code{} : wait_ec, n};
  }
}

asio::awaitable<TlsStream::error_code> TlsStream::co_wait_readable() {
  if (!ssl_ || read_error_ || in_end_ > in_begin_ || SSL_has_pending(ssl_) == 1) co_return error_code{};
  release_buffers();
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, tuple_awaitable);
  co_return ec;
}

}  // namespace corvane::mitm
