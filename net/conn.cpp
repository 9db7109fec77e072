// A peer connection: the handshake and the peer's id (docs/protocol.md,
// section 2), the frames it reads and answers (sections 3 to 7), pings,
// the idle timeout and the close.

#include <openssl/err.h>

#include <cstdarg>

#include "net/host_internal.h"

namespace zavu_net_internal {

void host_log(NetHost* host, const char* format, ...) {
  if (host->options.opt_log == nullptr) return;
  char line[768];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  host->options.opt_log(host->options.opt_log_ctx, line);
}

int conn_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

NetAddress address_of(const Tcp::endpoint& endpoint) {
  NetAddress a{};
  a.port = endpoint.port();
  const asio::ip::address ip = endpoint.address();
  if (ip.is_v4()) {
    a.family = AF_INET;
    const auto bytes = ip.to_v4().to_bytes();
    std::memcpy(a.ip, bytes.data(), 4);
  } else {
    a.family = AF_INET6;
    const auto bytes = ip.to_v6().to_bytes();
    std::memcpy(a.ip, bytes.data(), 16);
    a.scope_id = static_cast<std::uint32_t>(ip.to_v6().scope_id());
  }
  return a;
}

Tcp::endpoint endpoint_of(const NetAddress& a) {
  if (a.family == AF_INET) {
    asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), a.ip, 4);
    return Tcp::endpoint(asio::ip::address_v4(b), a.port);
  }
  asio::ip::address_v6::bytes_type b{};
  std::memcpy(b.data(), a.ip, 16);
  return Tcp::endpoint(asio::ip::address_v6(b, a.scope_id), a.port);
}

std::string text_of(const NetAddress& a) {
  char text[NET_ADDRESS_TEXT_SIZE] = {};
  if (net_address_format(&a, text, sizeof text) != 1) return "?";
  return text;
}

bool filtered(NetHost* host, const NetAddress& a) {
  for (const NetFilter& f : host->filters) {
    if (net_filter_match(&f, &a) == 1) return true;
  }
  return false;
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

namespace {

// The failure OpenSSL recorded, as an error code whose message is its reason.
asio::error_code tls_failure() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return asio::error::connection_aborted;
  return asio::error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

}  // namespace

void Conn::start_handshake(Clock::duration deadline) {
  auto self = shared_from_this();
  // Frames are small and answered at once (pings, credit): no Nagle delay.
  asio::error_code nodelay;
  sock.set_option(Tcp::no_delay(true), nodelay);
  if (deadline.count() > 0) {
    timer.expires_after(deadline);
    timer.async_wait([self](const asio::error_code& ec) {
      if (ec || self->state != ConnState::handshake) return;
      {
        std::lock_guard<std::mutex> lock(self->host->mu);
        ++self->host->stats.handshake_timeout;
      }
      self->refusal = "the handshake did not complete in time";
      asio::error_code ignored;
      self->sock.close(ignored);
    });
  }
  if (ssl == nullptr) {
    refusal = "cannot make a TLS session";
    on_handshake(asio::error::no_memory);
    return;
  }
  SSL_set_ex_data(ssl, conn_index(), this);
  if (direction == NET_OUTBOUND) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  handshake_step();
}

// Takes the handshake as far as the bytes at hand allow: what it wrote goes
// out, and it goes on when the socket brings more.
void Conn::handshake_step() {
  const int r = SSL_do_handshake(ssl);
  const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
  const asio::error_code ec =
      r == 1 || err == SSL_ERROR_WANT_READ ? asio::error_code{} : tls_failure();
  flush();  // the next flight, or the alert of a failure
  if (ec || r == 1) {
    on_handshake(ec);
  } else {
    socket_read();
  }
}

// The certificate check of section 2.3, called by OpenSSL in the handshake.
int verify_peer(SSL* ssl, X509* certificate, int certificate_cnt) {
  Conn* c = static_cast<Conn*>(SSL_get_ex_data(ssl, conn_index()));
  if (c == nullptr) return 0;
  if (certificate_cnt != 1) {
    c->refusal = "it sent more than one certificate";
    return 0;
  }
  const char* reason = nullptr;
  char id[REPO_CONFIG_PEER_ID_SIZE] = {};
  if (net_tls_peer_id_of_certificate(certificate, id, &reason) != 1) {
    c->refusal = reason;
    return 0;
  }
  if (std::strcmp(id, c->host->identity.peer_id) == 0) {
    c->refusal = "it is this node itself";
    return 0;
  }
  if (!c->wanted_id.empty() && c->wanted_id != id) {
    NetAddress at = c->remote;
    at.peer_id[0] = '\0';
    c->refusal = "the peer at " + text_of(at) + " is " + id + ", not " + c->wanted_id;
    return 0;
  }
  std::memcpy(c->peer_id, id, sizeof id);
  return 1;
}

void Conn::on_handshake(const asio::error_code& ec) {
  if (state != ConnState::handshake) return;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    if (counted_half_open) --host->stats.half_open;
    counted_half_open = false;
  }
  const unsigned char* alpn = nullptr;
  unsigned alpn_sz = 0;
  if (!ec) SSL_get0_alpn_selected(ssl, &alpn, &alpn_sz);
  const bool alpn_ok =
      alpn_sz == std::strlen(NET_TLS_ALPN) && std::memcmp(alpn, NET_TLS_ALPN, alpn_sz) == 0;
  if (ec || !alpn_ok || peer_id[0] == '\0') {
    std::string reason = refusal;
    if (reason.empty())
      reason = ec ? ec.message() : "the peer did not agree on " + std::string(NET_TLS_ALPN);
    {
      std::lock_guard<std::mutex> lock(host->mu);
      ++host->stats.handshake_failed;
    }
    NetAddress at = remote;
    at.peer_id[0] = '\0';
    host_log(host, "%s %s: handshake failed: %s",
             direction == NET_OUTBOUND ? "dial" : "connection from", text_of(at).c_str(),
             reason.c_str());
    if (refusal.rfind("the peer at ", 0) == 0) reason = refusal;
    resolve(0, NetPeerInfo{}, reason);
    state = ConnState::closing;
    if (sending) {
      // The alert goes out first: the socket closes once it is written, or
      // at the close grace.
      auto self = shared_from_this();
      close_timer.expires_after(kCloseGrace);
      close_timer.async_wait([self](const asio::error_code& tec) {
        if (!tec) self->hard_close();
      });
      return;
    }
    asio::error_code ignored;
    sock.close(ignored);
    done();
    return;
  }
  establish();
}

void Conn::establish() {
  timer.cancel();
  state = ConnState::open;
  established_at = Clock::now();
  last_rx = established_at;
  std::shared_ptr<Conn> loser;
  std::shared_ptr<Conn> winner;
  bool over_limit = false;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    ++host->stats.established;
    auto it = host->peers.find(peer_id);
    if (it != host->peers.end()) {
      // Section 10: keep the connection dialed by the smaller peer id.
      const std::shared_ptr<Conn>& existing = it->second;
      const std::string mine = host->identity.peer_id;
      const std::string theirs = peer_id;
      const std::string& dialer_new = direction == NET_OUTBOUND ? mine : theirs;
      const std::string& dialer_old = existing->direction == NET_OUTBOUND ? mine : theirs;
      const bool keep_new = dialer_new != dialer_old && dialer_new < dialer_old;
      loser = keep_new ? existing : shared_from_this();
      winner = keep_new ? shared_from_this() : existing;
      ++host->stats.duplicates_closed;
      if (keep_new) it->second = shared_from_this();
    } else if (host->peers.size() >= host->options.high_water || host->stopping) {
      over_limit = true;
      ++host->stats.refused_limit;
    } else {
      host->peers[peer_id] = shared_from_this();
    }
    if (!over_limit && loser.get() != this) {
      order = host->next_order++;
      host->stats.connections = host->peers.size();
    }
    host->changed.notify_all();
  }
  read();
  if (over_limit) {
    host_log(host, "connection with %s refused: at the connection limit (%u)", who().c_str(),
             host->options.high_water);
    resolve(0, NetPeerInfo{}, "at the connection limit");
    close(NET_ERR_LIMIT, "connection limit");
    return;
  }
  if (loser) {
    // The waiter of the closed one is answered by the one kept.
    if (loser.get() == this) {
      resolve(1, winner->info(), "");
      close(NET_ERR_NONE, "duplicate connection");
    } else {
      auto kept = winner->info();
      asio::post(loser->strand, [loser, kept] {
        loser->resolve(1, kept, "");
        loser->close(NET_ERR_NONE, "duplicate connection");
      });
    }
  }
  if (loser.get() != this) resolve(1, info(), "");
  grant(0, &recv_window, kConnectionGrant);
  tick();
}

// Decrypts what the socket brought, handles its frames, and reads on.
void Conn::read() {
  if (state != ConnState::open && state != ConnState::closing) return;
  if (!take_frames()) return;
  flush();  // SSL_read may have answered something of TLS's own (a KeyUpdate)
  if (state == ConnState::open || state == ConnState::closing) socket_read();
}

void Conn::socket_read() {
  if (reading || state == ConnState::done) return;
  reading = true;
  // Handshake messages are small: the wide buffer waits for the connection.
  const std::size_t want = state == ConnState::handshake ? kHandshakeReadSz : kSocketReadSz;
  if (netin.size() < want) netin.resize(want);
  auto self = shared_from_this();
  sock.async_read_some(
      asio::buffer(netin),
      asio::bind_executor(strand, [self](const asio::error_code& ec, std::size_t n) {
        self->reading = false;
        self->on_socket_read(ec, n);
      }));
}

void Conn::on_socket_read(const asio::error_code& ec, std::size_t n) {
  if (state == ConnState::done) return;
  if (!ec && n > 0 && BIO_write(rbio, netin.data(), static_cast<int>(n)) != static_cast<int>(n)) {
    fail(NET_ERR_INTERNAL, "out of memory for what the peer sent");
    return;
  }
  if (state == ConnState::handshake) {
    if (ec) {
      on_handshake(ec);
    } else {
      handshake_step();
    }
    return;
  }
  if (ec) {
    lost(ec);
    return;
  }
  last_rx = Clock::now();
  read();
}

// Decrypts every whole record at hand and handles the frames in them. The
// plaintext is decoded where it lies; what a partial frame left is moved to
// the front only when a record's worth of room is missing. Returns false
// once the connection is over or closing because of them.
bool Conn::take_frames() {
  if (rbuf.size() < kReadBufferSz) rbuf.resize(kReadBufferSz);
  std::uint64_t frames = 0;
  std::size_t at = 0;  // the first byte not yet decoded
  bool go_on = true;
  while (go_on && state != ConnState::done) {
    if (rbuf.size() - rlen < NET_FRAME_SIZE_MAX) {
      std::memmove(rbuf.data(), rbuf.data() + at, rlen - at);
      rlen -= at;
      at = 0;
    }
    const int n = SSL_read(ssl, rbuf.data() + rlen, static_cast<int>(rbuf.size() - rlen));
    if (n <= 0) {
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_READ) break;
      lost(err == SSL_ERROR_ZERO_RETURN ? asio::error_code(asio::error::eof) : tls_failure());
      return false;
    }
    rlen += static_cast<std::size_t>(n);
    bytes_in += static_cast<std::uint64_t>(n);
    while (go_on && state != ConnState::done) {
      NetFrame f{};
      std::size_t used = 0;
      std::uint32_t code = 0;
      const char* reason = nullptr;
      const int r =
          net_frame_decode(rbuf.data() + at, rlen - at, &f, &used, nullptr, &code, &reason);
      if (r == 0) break;
      if (r < 0) {
        fail(code, reason);
        go_on = false;
        break;
      }
      ++frames;
      at += used;
      go_on = handle(f);
    }
  }
  std::memmove(rbuf.data(), rbuf.data() + at, rlen - at);
  rlen -= at;
  if (frames > 0) {
    std::lock_guard<std::mutex> lock(host->mu);
    host->stats.frames_in += frames;
  }
  return go_on && state != ConnState::done;
}

// The connection ended under this side: logged when it was up, and closed.
void Conn::lost(const asio::error_code& ec) {
  if (state == ConnState::open) {
    host_log(host, "peer %s disconnected: %s", who().c_str(),
             ec == asio::error::eof ? "connection closed without CLOSE" : ec.message().c_str());
  }
  hard_close();
}

// What a frame asks of this side (sections 4 to 6). Returns false once the
// connection is closing because of it.
bool Conn::handle(const NetFrame& f) {
  if (state == ConnState::closing && f.type != NET_FRAME_CLOSE) return true;
  const std::uint32_t peer_parity = direction == NET_OUTBOUND ? 0u : 1u;  // the peer's ids
  switch (f.type) {
    case NET_FRAME_PING:
      if ((f.flags & NET_FRAME_FLAG_ACK) != 0) {
        if (ping_outstanding && std::memcmp(f.ping, ping_data, 8) == 0) {
          ping_outstanding = false;
          rtt_us = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - ping_sent_at)
                  .count());
          if (rtt_us == 0) rtt_us = 1;
          if (min_rtt_us == 0 || rtt_us < min_rtt_us) min_rtt_us = rtt_us;
        }
      } else {
        NetFrame ack = f;
        ack.flags = NET_FRAME_FLAG_ACK;
        queue_frame(ack);
      }
      return state != ConnState::done;
    case NET_FRAME_OPEN:
      if (f.stream % 2 != peer_parity || f.stream <= last_peer_stream) {
        fail(NET_ERR_PROTOCOL, "OPEN with a stream id of the wrong side or not increasing");
        return false;
      }
      return on_open(f);
    case NET_FRAME_DATA:
      return on_data(f);
    case NET_FRAME_WINDOW:
      if (f.stream == 0) {
        if (send_window + f.value > NET_FRAME_WINDOW_MAX) {
          fail(NET_ERR_FLOW_CONTROL, "connection window above 2^31-1");
          return false;
        }
        send_window += f.value;
        pump();
      } else {
        on_window(f);
      }
      return state != ConnState::done;
    case NET_FRAME_RESET:
      if (streams.count(f.stream) != 0) finish(f.stream, f.code);
      return true;
    default: {  // CLOSE
      const std::string reason(reinterpret_cast<const char*>(f.bytes), f.bytes_sz);
      host_log(host, "peer %s closed the connection: %s%s%s", who().c_str(), net_error_name(f.code),
               reason.empty() ? "" : " ", reason.c_str());
      resolve(0, NetPeerInfo{}, "the peer closed the connection: " + reason);
      hard_close();
      return false;
    }
  }
}

void Conn::queue_frame(const NetFrame& f) {
  if (close_queued || state == ConnState::done) return;
  if (control.size() >= kControlQueueMax) {
    fail(NET_ERR_PROTOCOL, "too many frames waiting for an answer");
    return;
  }
  std::vector<unsigned char> bytes(net_frame_encoded_sz(&f));
  if (net_frame_encode(&f, bytes.data(), bytes.size()) != bytes.size()) return;
  control.push_back(std::move(bytes));
  pump();
}

// Encrypts the next batch of frames (answers first, then DATA of each stream
// in turn, section 5) and hands it to the socket, unless a write is under way:
// its end pumps again.
void Conn::pump() {
  if (sending || pumping || state == ConnState::done || state == ConnState::handshake) return;
  pumping = true;
  wbuf.clear();
  std::uint64_t frames = 0;
  while (!control.empty() && wbuf.size() < kWriteBatchSz) {
    wbuf.insert(wbuf.end(), control.front().begin(), control.front().end());
    control.pop_front();
    ++frames;
  }
  while (!close_queued && wbuf.size() < kWriteBatchSz && fill_data()) ++frames;
  pumping = false;
  if (wbuf.empty()) {
    // CLOSE is out: end the sending half; the read ends when the peer closes.
    if (close_queued && state == ConnState::closing) {
      asio::error_code ignored;
      sock.shutdown(Tcp::socket::shutdown_send, ignored);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(host->mu);
    host->stats.frames_out += frames;
  }
  // Into the memory buffer, which takes it whole.
  if (SSL_write(ssl, wbuf.data(), static_cast<int>(wbuf.size())) != static_cast<int>(wbuf.size())) {
    ERR_clear_error();
    hard_close();
    return;
  }
  bytes_out += wbuf.size();
  flush();
}

// Hands what TLS wrote to the socket, one write at a time; when it is out,
// the next batch follows.
void Conn::flush() {
  if (sending || state == ConnState::done) return;
  const std::size_t pending = BIO_ctrl_pending(wbio);
  if (pending == 0) return;
  netout.resize(pending);
  if (BIO_read(wbio, netout.data(), static_cast<int>(pending)) != static_cast<int>(pending)) {
    hard_close();
    return;
  }
  sending = true;
  auto self = shared_from_this();
  asio::async_write(sock, asio::buffer(netout),
                    asio::bind_executor(strand, [self](const asio::error_code& ec, std::size_t) {
                      self->sending = false;
                      if (self->state == ConnState::done) return;
                      if (ec) {
                        if (self->state == ConnState::handshake) {
                          self->on_handshake(ec);
                        } else {
                          self->hard_close();
                        }
                        return;
                      }
                      if (self->state == ConnState::handshake) {
                        self->flush();
                      } else if (self->state == ConnState::closing && self->ssl != nullptr &&
                                 !SSL_is_init_finished(self->ssl)) {
                        self->hard_close();  // a failed handshake's alert is out
                      } else {
                        self->pump();
                        self->flush();
                      }
                    }));
}

// Every ping interval: close an idle connection, else send a ping.
void Conn::tick() {
  if (state != ConnState::open) return;
  const auto idle = std::chrono::milliseconds(host->options.idle_timeout_ms);
  if (Clock::now() - last_rx >= idle) {
    {
      std::lock_guard<std::mutex> lock(host->mu);
      ++host->stats.idle_closed;
    }
    host_log(host, "peer %s: nothing received for %u ms, closing", who().c_str(),
             host->options.idle_timeout_ms);
    close(NET_ERR_IDLE, "idle timeout");
    return;
  }
  if (!ping_outstanding) {
    NetFrame ping{};
    ping.type = NET_FRAME_PING;
    if (RAND_bytes(ping.ping, sizeof ping.ping) != 1) std::memset(ping.ping, 0x5a, 8);
    std::memcpy(ping_data, ping.ping, 8);
    ping_outstanding = true;
    ping_sent_at = Clock::now();
    queue_frame(ping);
  }
  auto self = shared_from_this();
  timer.expires_after(std::chrono::milliseconds(host->options.ping_interval_ms));
  timer.async_wait([self](const asio::error_code& ec) {
    if (!ec) self->tick();
  });
}

// A connection error: counted, logged, closed with the code and the rule.
void Conn::fail(std::uint32_t code, const char* reason) {
  {
    std::lock_guard<std::mutex> lock(host->mu);
    ++host->stats.protocol_errors;
  }
  host_log(host, "peer %s broke the protocol, disconnecting: %s %s", who().c_str(),
           net_error_name(code), reason);
  close(code, reason);
}

// Section 4.6: CLOSE as the last frame, then close_notify, then TCP.
void Conn::close(std::uint32_t code, const char* reason) {
  if (state == ConnState::done || close_queued) return;
  NetFrame f{};
  f.type = NET_FRAME_CLOSE;
  f.code = code;
  f.value = last_peer_stream;
  f.bytes = reinterpret_cast<const unsigned char*>(reason);
  f.bytes_sz = std::strlen(reason);
  if (f.bytes_sz > NET_FRAME_REASON_MAX) f.bytes_sz = NET_FRAME_REASON_MAX;
  if (f.bytes_sz == 0) f.bytes = nullptr;
  std::vector<unsigned char> bytes(net_frame_encoded_sz(&f));
  if (net_frame_encode(&f, bytes.data(), bytes.size()) == bytes.size()) {
    control.push_back(std::move(bytes));
  }
  close_queued = true;
  state = ConnState::closing;
  timer.cancel();
  auto self = shared_from_this();
  close_timer_armed = true;
  close_timer.expires_after(kCloseGrace);
  close_timer.async_wait([self](const asio::error_code& ec) {
    if (!ec) self->hard_close();
  });
  pump();
}

void Conn::hard_close() {
  asio::error_code ignored;
  sock.close(ignored);
  done();
}

void Conn::done() {
  if (state == ConnState::done) return;
  state = ConnState::done;
  while (!streams.empty()) finish(streams.begin()->first, NET_ERR_CANCEL);
  timer.cancel();
  close_timer.cancel();
  resolve(0, NetPeerInfo{}, refusal.empty() ? "the connection closed" : refusal);
  std::lock_guard<std::mutex> lock(host->mu);
  auto it = host->peers.find(peer_id);
  if (it != host->peers.end() && it->second.get() == this) host->peers.erase(it);
  if (counted_half_open) --host->stats.half_open;
  counted_half_open = false;
  host->stats.connections = host->peers.size();
  --host->live_conns;
  host->changed.notify_all();
}

}  // namespace zavu_net_internal
