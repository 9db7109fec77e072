// The host: listening, dialing and redialing the bootstrap peers, and the
// public calls of zavu/net/host.h on its connections.

#include <pthread.h>

#include "net/host_internal.h"

using namespace zavu_net_internal;

namespace {

// Starts a dial; `then` gets the outcome on the connection's strand.
void dial(NetHost* host, const NetAddress& address, Clock::duration deadline, DialThen then) {
  // The handlers below each hold a reference to the connection, which keeps it alive while any of
  // them is pending.
  auto conn = std::make_shared<Conn>(host, NET_OUTBOUND);
  conn->remote = address;
  // The id asked for is kept apart and blanked in remote, which then states no identity before a
  // handshake has run.
  conn->wanted_id = address.peer_id;
  conn->remote.peer_id[0] = '\0';
  conn->then = std::move(then);
  {
    std::lock_guard<std::mutex> lock(host->mu);
    ++host->stats.dialed;
    // Counted before the work is posted, so that net_host_stop, which waits for this count to
    // reach zero, also sees a dial that has not begun.
    ++host->live_conns;
  }
  asio::post(conn->strand, [conn, deadline] {
    asio::error_code ec;
    conn->sock.open(endpoint_of(conn->remote).protocol(), ec);
    if (ec) {
      conn->refusal = "cannot open a socket: " + ec.message();
      conn->done();
      return;
    }
    // One deadline for the TCP connect and the handshake.
    conn->timer.expires_after(deadline);
    // A cancelled timer does nothing. The state is tested too, because an expiry may already be
    // queued when the handshake ends.
    conn->timer.async_wait([conn](const asio::error_code& tec) {
      if (tec || conn->state != ConnState::handshake) return;
      {
        std::lock_guard<std::mutex> lock(conn->host->mu);
        ++conn->host->stats.handshake_timeout;
      }
      // Set before the close: closing aborts a pending connect, and its handler keeps a refusal
      // that is already there. The dialer then reads this text and not the abort's message.
      conn->refusal = "no answer in time";
      asio::error_code ignored;
      conn->sock.close(ignored);
    });
    conn->sock.async_connect(endpoint_of(conn->remote),
                             asio::bind_executor(conn->strand, [conn](const asio::error_code& cec) {
                               if (cec) {
                                 if (conn->refusal.empty()) conn->refusal = cec.message();
                                 conn->done();
                                 return;
                               }
                               // Zero, as the timer started above goes on to cover the handshake;
                               // accept passes a real timeout instead.
                               conn->start_handshake(Clock::duration::zero());
                             }));
  });
}

// Accepts the next connection into a new Conn, whose strand the socket is
// bound to from the start.
void accept(NetHost* host, Tcp::acceptor* acceptor) {
  auto conn = std::make_shared<Conn>(host, NET_INBOUND);
  acceptor->async_accept(conn->sock, [host, acceptor, conn](const asio::error_code& ec) {
    // Closing the acceptor ends the chain here. Nothing may touch the acceptor after this, while
    // other errors fall through to the next accept.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      asio::error_code pec;
      // Asking for the remote endpoint fails when the peer has already gone; such a connection is
      // refused.
      conn->remote = address_of(conn->sock.remote_endpoint(pec));
      bool refuse = pec.value() != 0;
      {
        std::lock_guard<std::mutex> lock(host->mu);
        ++host->stats.accepted;
        if (refuse || host->stopping) {
          refuse = true;
        } else if (filtered(host, conn->remote)) {
          // filtered is called with mu held here and without it in bootstrap_tick, so it must
          // neither take the lock nor count on it.
          refuse = true;
          ++host->stats.refused_filtered;
        } else if (host->stats.half_open >= host->options.half_open_max) {
          refuse = true;
          ++host->stats.refused_half_open;
        } else {
          // Raised under the same lock as the test, so the limit cannot be overrun: with a maximum
          // of 2, a third connection is refused while two are half open. The flag records that
          // this connection holds a place in the count.
          ++host->stats.half_open;
          ++host->live_conns;
          conn->counted_half_open = true;
        }
      }
      if (refuse) {
        asio::error_code ignored;
        conn->sock.close(ignored);
        // A refused connection was never added to live_conns, so it is only marked done and goes
        // away with this handler.
        conn->state = ConnState::done;
      } else {
        asio::post(conn->strand, [conn, host] {
          conn->start_handshake(std::chrono::milliseconds(host->options.handshake_timeout_ms));
        });
      }
    }
    // Reached after a refusal or a passing error too, so one bad connection does not end the
    // listening.
    accept(host, acceptor);
  });
}

// A snapshot: the peer may come or go as soon as the lock is released.
bool connected_to(NetHost* host, const char* peer_id) {
  std::lock_guard<std::mutex> lock(host->mu);
  return host->peers.count(peer_id) != 0;
}

// Every tick: dial the bootstrap entries that are due while below low water.
void bootstrap_tick(NetHost* host) {
  {
    std::lock_guard<std::mutex> lock(host->mu);
    // Returning without arming the timer again ends the ticks.
    if (host->stopping) return;
  }
  const auto now = Clock::now();
  for (std::size_t i = 0; i < host->bootstrap.size(); ++i) {
    // Once the host runs, entries are read and changed on the bootstrap strand alone and need no
    // lock; peers is shared with other threads and does.
    BootstrapEntry& e = host->bootstrap[i];
    std::size_t up = 0;
    {
      std::lock_guard<std::mutex> lock(host->mu);
      // Dials finish later, so those started in this pass do not raise the count. Low water
      // decides whether to start a dial and is no cap: with none up, a low water of 1 and three
      // entries due, all three are dialed.
      up = host->peers.size();
    }
    if (e.dialing || now < e.next_try || up >= host->options.low_water) continue;
    if (e.address.peer_id[0] != '\0' && connected_to(host, e.address.peer_id)) continue;
    if (filtered(host, e.address)) continue;
    // Set until the outcome is in, which keeps an entry to one dial at a time.
    e.dialing = true;
    dial(host, e.address, std::chrono::milliseconds(host->options.handshake_timeout_ms),
         [host, i](const DialResult& r) {
           // The outcome comes on the connection's strand, so it is carried over to the strand
           // that owns the entries. The result is copied, since the reference need not outlive the
           // callback.
           asio::post(*host->bootstrap_strand, [host, i, r] {
             BootstrapEntry& entry = host->bootstrap[i];
             entry.dialing = false;
             if (r.ok) {
               entry.backoff_ms = 0;
               // Due again at once: if the connection is lost later, the next tick may redial
               // without waiting.
               entry.next_try = Clock::now();
               return;
             }
             // The wait doubles with each failure in a row. A first wait of 500 ms is followed by
             // 1000, 2000 and so on up to NET_BACKOFF_MAX_MS.
             entry.backoff_ms = entry.backoff_ms == 0
                                    ? host->options.backoff_first_ms
                                    : std::min(entry.backoff_ms * 2, NET_BACKOFF_MAX_MS);
             entry.next_try = Clock::now() + std::chrono::milliseconds(entry.backoff_ms);
             host_log(host, "bootstrap %s: %s; next try in %u ms", entry.text.c_str(),
                      r.reason.c_str(), entry.backoff_ms);
           });
         });
  }
  host->bootstrap_timer->expires_after(std::chrono::milliseconds(kBootstrapTickMs));
  host->bootstrap_timer->async_wait([host](const asio::error_code& ec) {
    // Cancelling the timer sets ec, which ends the ticks.
    if (!ec) bootstrap_tick(host);
  });
}

// Zero means that the option was not given, so no option passed through here can be set to 0.
unsigned or_default(unsigned v, unsigned d) { return v != 0 ? v : d; }

// Runs `fn` on the network thread and waits for it.
template <typename Fn>
void on_loop(NetHost* host, Fn fn) {
  // The references stay good because this call blocks until fn has run. It must not be called from
  // the network thread, which would wait for itself, nor after the io context has stopped.
  std::promise<void> finished;
  asio::post(host->io, [&] {
    fn();
    finished.set_value();
  });
  finished.get_future().wait();
}

}  // namespace

// The shared pointer keeps the connection alive after the lock is released, even if it leaves
// peers meanwhile. Null comes with opt_error set.
std::shared_ptr<Conn> zavu_net_internal::connection_of(NetHost* host, const char* peer_id,
                                                       OsError* opt_error) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    auto it = host->peers.find(peer_id);
    if (it != host->peers.end()) conn = it->second;
  }
  if (!conn) os_error_set(opt_error, 0, "not connected to %s", peer_id);
  return conn;
}

// On failure *host stays null. What can fail without leaving anything to free by hand comes first:
// the options are parsed before the identity is made.
int net_host_start(const NetHostOptions* options, NetHost** host, OsError* opt_error) {
  *host = nullptr;
  auto made = std::make_unique<NetHost>();
  made->options = *options;
  NetHostOptions& o = made->options;
  o.low_water = or_default(o.low_water, NET_LOW_WATER_DEFAULT);
  o.high_water = or_default(o.high_water, NET_HIGH_WATER_DEFAULT);
  o.half_open_max = or_default(o.half_open_max, NET_HALF_OPEN_DEFAULT);
  o.handshake_timeout_ms = or_default(o.handshake_timeout_ms, NET_HANDSHAKE_TIMEOUT_MS_DEFAULT);
  o.idle_timeout_ms = or_default(o.idle_timeout_ms, NET_IDLE_TIMEOUT_MS_DEFAULT);
  o.ping_interval_ms = or_default(o.ping_interval_ms, NET_PING_INTERVAL_MS_DEFAULT);
  o.backoff_first_ms = or_default(o.backoff_first_ms, NET_BACKOFF_FIRST_MS_DEFAULT);
  // The copy of the options must not keep pointers into the caller's memory, which may be gone
  // after this call. The parsing below therefore reads from options and not from o.
  o.identity_der = nullptr;
  o.opt_bootstrap = nullptr;
  o.opt_filters = nullptr;
  for (std::size_t i = 0; i < options->bootstrap_cnt; ++i) {
    BootstrapEntry e;
    e.text = options->opt_bootstrap[i];
    if (net_address_parse(e.text.c_str(), &e.address, opt_error) != 1) {
      os_error_prefix(opt_error, "Bootstrap");
      return 0;
    }
    made->bootstrap.push_back(e);
  }
  for (std::size_t i = 0; i < options->filter_cnt; ++i) {
    NetFilter f{};
    if (net_filter_parse(options->opt_filters[i], &f, opt_error) != 1) {
      os_error_prefix(opt_error, "Swarm.AddrFilters");
      return 0;
    }
    made->filters.push_back(f);
  }
  if (net_tls_identity_make(options->identity_der, options->identity_der_sz, &made->identity,
                            opt_error) != 1) {
    return 0;
  }
  SSL_CTX* ctx = net_tls_context_new(&made->identity, verify_peer, opt_error);
  if (ctx == nullptr) {
    // The identity is not released with the host object, so each failure from here on frees it
    // explicitly.
    net_tls_identity_free(&made->identity);
    return 0;
  }
  // The asio context takes over ctx and frees it, so later failures need no call for it.
  made->tls = std::make_unique<asio::ssl::context>(ctx);
  // Keeps run() from returning while no handler is pending; net_host_stop lets go of it.
  made->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      made->io.get_executor());
  made->bootstrap_strand =
      std::make_unique<asio::strand<asio::io_context::executor_type>>(asio::make_strand(made->io));
  // Built on the strand, so the ticks and the dial outcomes never run at the same time.
  made->bootstrap_timer = std::make_unique<asio::steady_timer>(*made->bootstrap_strand);
  NetHost* h = made.get();
  try {
    made->thread = std::thread([h] { h->io.run(); });
    (void)pthread_setname_np(made->thread.native_handle(), "zavu-net");  // for top -H and perf
  } catch (const std::system_error& e) {
    os_error_set(opt_error, e.code().value(), "cannot start the network thread: %s", e.what());
    net_tls_identity_free(&made->identity);
    return 0;
  }
  // Posted, so that the first tick already runs on the strand and not on the caller's thread.
  asio::post(*h->bootstrap_strand, [h] { bootstrap_tick(h); });
  *host = made.release();
  return 1;
}

const char* net_host_peer_id(const NetHost* host) { return host->identity.peer_id; }

// On success bound receives the address actually in use, with this node's id, ready to be given to
// a peer.
int net_host_listen(NetHost* host, const char* address, char* bound, std::size_t bound_cap,
                    OsError* opt_error) {
  NetAddress a{};
  if (net_address_parse(address, &a, opt_error) != 1) return 0;
  if (a.peer_id[0] != '\0') {
    os_error_set(opt_error, 0,
                 "listen address '%s': a node listens under its own id, without /zavu/", address);
    return 0;
  }
  std::string reason;
  int failed_errno = 0;
  NetAddress local = a;
  on_loop(host, [&] {
    auto acceptor = std::make_unique<Tcp::acceptor>(host->io);
    asio::error_code ec;
    const Tcp::endpoint ep = endpoint_of(a);
    acceptor->open(ep.protocol(), ec);
    // Each step runs only if the one before it worked, so ec keeps the first failure. Both options
    // have to be set before bind to take effect. With v6_only, an IPv6 listener leaves the same
    // port free for an IPv4 one.
    if (!ec) acceptor->set_option(Tcp::acceptor::reuse_address(true), ec);
    if (!ec && ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      reason = ec.message();
      failed_errno = ec.value();
      // Leaving here destroys the acceptor, which closes its socket.
      return;
    }
    // Read back from the socket, because a requested port of 0 is replaced by one the system
    // picks.
    local = address_of(acceptor->local_endpoint(ec));
    // The pending accept holds a plain pointer. Moving the unique_ptr into acceptors does not move
    // the acceptor itself, so the pointer stays good.
    accept(host, acceptor.get());
    host->acceptors.push_back(std::move(acceptor));
  });
  if (!reason.empty()) {
    os_error_set(opt_error, failed_errno, "cannot listen on %s: %s", address, reason.c_str());
    return 0;
  }
  std::memcpy(local.peer_id, host->identity.peer_id, sizeof local.peer_id);
  char text[NET_ADDRESS_TEXT_SIZE] = {};
  if (net_address_format(&local, text, sizeof text) != 1 || std::strlen(text) >= bound_cap) {
    os_error_set(opt_error, 0, "no room for the listening address");
    return 0;
  }
  std::memcpy(bound, text, std::strlen(text) + 1);
  std::lock_guard<std::mutex> lock(host->mu);
  host->listen_addrs.push_back(text);
  return 1;
}

int net_host_connect(NetHost* host, const char* address, unsigned timeout_ms, NetPeerInfo* who,
                     OsError* opt_error) {
  return net_host_connect_via(host, address, 0, timeout_ms, who, opt_error);
}

int net_host_connect_via(NetHost* host, const char* address, unsigned scope_id, unsigned timeout_ms,
                         NetPeerInfo* who, OsError* opt_error) {
  NetAddress a{};
  if (net_address_parse(address, &a, opt_error) != 1) return 0;
  // Only link-local addresses, fe80::/10, take the scope. For fe9a, 0x9a & 0xc0 is 0x80 and it
  // matches; for fec0 the result is 0xc0 and it does not.
  if (a.family == AF_INET6 && a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) a.scope_id = scope_id;
  if (a.port == 0) {
    os_error_set(opt_error, 0, "peer address '%s': port 0 cannot be dialed", address);
    return 0;
  }
  if (filtered(host, a)) {
    os_error_set(opt_error, 0, "%s is in Swarm.AddrFilters: not dialed", address);
    return 0;
  }
  // Catches only an address that names this node's id; one without an id goes on to the dial.
  if (std::strcmp(a.peer_id, host->identity.peer_id) == 0) {
    os_error_set(opt_error, 0, "%s is this node itself: not dialed", address);
    return 0;
  }
  std::shared_ptr<Conn> existing;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    if (host->stopping) {
      os_error_set(opt_error, 0, "the node is stopping");
      return 0;
    }
    auto it = host->peers.find(a.peer_id);
    // Looked up before the limit is tested, so asking for a peer that is already connected
    // succeeds even at high water.
    if (a.peer_id[0] != '\0' && it != host->peers.end()) existing = it->second;
    if (!existing && host->peers.size() >= host->options.high_water) {
      os_error_set(opt_error, 0, "not dialed: at the connection limit (%u)",
                   host->options.high_water);
      return 0;
    }
  }
  if (existing) {
    std::promise<NetPeerInfo> got;
    // A connection's details are read on its own strand. The references are good because the
    // caller waits on the next line, which is also why this must not run on the network thread.
    asio::post(existing->strand, [&] { got.set_value(existing->info()); });
    *who = got.get_future().get();
    return 1;
  }
  // Shared, so that the callback can be copied and still own the promise. The promise takes one
  // value, so the callback must run once per dial.
  auto waiter = std::make_shared<std::promise<DialResult>>();
  std::future<DialResult> result = waiter->get_future();
  const unsigned deadline = timeout_ms != 0 ? timeout_ms : host->options.handshake_timeout_ms;
  dial(host, a, std::chrono::milliseconds(deadline),
       [waiter](const DialResult& r) { waiter->set_value(r); });
  const DialResult r = result.get();
  if (!r.ok) {
    os_error_set(opt_error, 0, "%s",
                 r.reason.rfind("the peer at ", 0) == 0
                     ? r.reason.c_str()
                     : (std::string("cannot connect to ") + address + ": " + r.reason).c_str());
    return 0;
  }
  *who = r.info;
  return 1;
}

int net_host_disconnect(NetHost* host, const char* peer_id, OsError* opt_error) {
  std::shared_ptr<Conn> conn = connection_of(host, peer_id, opt_error);
  if (!conn) return 0;
  std::promise<void> closed;
  asio::post(conn->strand, [&] {
    conn->close(NET_ERR_NONE, "disconnected by the user");
    closed.set_value();
  });
  // Waits until close has been called and has returned, so the request is no longer queued when
  // this call ends.
  closed.get_future().wait();
  return 1;
}

// The list is allocated with malloc and belongs to the caller; with no peers it is null with a
// count of 0.
int net_host_peers(NetHost* host, NetPeerInfo** peers, std::size_t* peer_cnt, OsError* opt_error) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    // Only the pointers are gathered under the lock. Waiting on the strands with mu held could
    // deadlock, since handlers on the network thread take mu themselves.
    for (const auto& [id, c] : host->peers) conns.push_back(c);
  }
  // peers is keyed by id, so the list is put in the order of the connections' own numbers.
  std::sort(conns.begin(), conns.end(),
            [](const std::shared_ptr<Conn>& x, const std::shared_ptr<Conn>& y) {
              return x->order < y->order;
            });
  std::vector<NetPeerInfo> infos(conns.size());
  for (std::size_t i = 0; i < conns.size(); ++i) {
    std::promise<void> read;
    asio::post(conns[i]->strand, [&, i] {
      infos[i] = conns[i]->info();
      read.set_value();
    });
    read.get_future().wait();
  }
  NetPeerInfo* out = nullptr;
  if (!infos.empty()) {
    out = static_cast<NetPeerInfo*>(std::malloc(infos.size() * sizeof(NetPeerInfo)));
    if (out == nullptr) {
      os_error_set(opt_error, ENOMEM, "out of memory");
      return 0;
    }
    // A bytewise copy, which requires NetPeerInfo to remain trivially copyable.
    std::memcpy(out, infos.data(), infos.size() * sizeof(NetPeerInfo));
  }
  *peers = out;
  *peer_cnt = infos.size();
  return 1;
}

// One address per line, each ended by a newline; with no listener the text is empty but still
// allocated. The caller frees it.
int net_host_addrs(NetHost* host, char** addrs, OsError* opt_error) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    for (const std::string& a : host->listen_addrs) text += a + "\n";
  }
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) {
    os_error_set(opt_error, ENOMEM, "out of memory");
    return 0;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  *addrs = out;
  return 1;
}

int net_host_stats(NetHost* host, NetHostStats* stats) {
  // One lock for the whole copy, so the counters belong to the same moment.
  std::lock_guard<std::mutex> lock(host->mu);
  *stats = host->stats;
  return 1;
}

// Blocks until the network thread has ended, so it must not be called from that thread. The host
// is gone afterwards, and no other call on it may still be running.
void net_host_stop(NetHost* host) {
  if (host == nullptr) return;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    // Set before anything is closed, so that an accept already completed is refused and a tick
    // already queued starts no dial.
    host->stopping = true;
    for (const auto& [id, c] : host->peers) conns.push_back(c);
  }
  on_loop(host, [&] {
    asio::post(*host->bootstrap_strand, [host] { host->bootstrap_timer->cancel(); });
    for (auto& a : host->acceptors) {
      asio::error_code ignored;
      // Aborts the pending accept, whose handler then stops without starting another.
      a->close(ignored);
    }
  });
  for (auto& c : conns) {
    asio::post(c->strand, [c] { c->close(NET_ERR_NONE, "node stopping"); });
  }
  conns.clear();
  {
    std::unique_lock<std::mutex> lock(host->mu);
    // live_conns also covers dials and handshakes, which are not in the list above. The wait is
    // bounded so that a peer that does not answer cannot hold up the stop.
    host->changed.wait_for(lock, kCloseGrace + std::chrono::milliseconds(500),
                           [host] { return host->live_conns == 0; });
  }
  // The order matters: once the thread is joined no handler can run, and what the handlers used
  // may be taken apart from this thread.
  host->work.reset();
  host->io.stop();
  host->thread.join();
  {
    // Handlers still queued hold connections: the context's end releases them.
    std::lock_guard<std::mutex> lock(host->mu);
    host->peers.clear();
  }
  // Acceptors and timer are bound to the io context and have to go before it does.
  host->acceptors.clear();
  host->bootstrap_timer.reset();
  // Copied out because delete ends the host's own copy. The identity is freed last, after the TLS
  // context made from it is gone.
  NetTlsIdentity identity = host->identity;
  delete host;
  net_tls_identity_free(&identity);
}
