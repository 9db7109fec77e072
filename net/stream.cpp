// Streams over a connection (docs/protocol.md, sections 4.1 to 4.4, 5 and
// 6): opened by either side under a served protocol, each with its window,
// sent in turn; and the public stream calls.

#include <cerrno>
#include <chrono>

#include "net/host_internal.h"

namespace zavu_net_internal {

Conn::Slot* Conn::add_stream(std::uint32_t id, const ProtocolEntry* protocol) {
  Slot slot;
  slot.impl = std::make_shared<StreamImpl>();
  slot.impl->conn = shared_from_this();
  slot.impl->id = id;
  slot.impl->protocol = protocol;
  std::memcpy(slot.impl->peer_id, peer_id, sizeof peer_id);
  slot.handle = std::make_unique<NetStream>();
  slot.handle->impl = slot.impl;
  return &(streams[id] = std::move(slot));
}

const ProtocolEntry* find_protocol(NetHost* host, const unsigned char* name, std::size_t sz) {
  std::lock_guard<std::mutex> lock(host->mu);
  for (const ProtocolEntry& p : host->protocols) {
    if (p.name.size() == sz && std::memcmp(p.name.data(), name, sz) == 0) return &p;
  }
  return nullptr;
}

// Section 4.2: a stream the peer opens is served, or refused with RESET.
bool Conn::on_open(const NetFrame& f) {
  last_peer_stream = f.stream;
  NetFrame reset{};
  reset.type = NET_FRAME_RESET;
  reset.stream = f.stream;
  const ProtocolEntry* protocol = find_protocol(host, f.bytes, f.bytes_sz);
  if (protocol == nullptr || peer_streams >= NET_STREAMS_MAX) {
    reset.code = protocol == nullptr ? NET_ERR_REFUSED : NET_ERR_STREAM_LIMIT;
    queue_frame(reset);
    return state != ConnState::done;
  }
  Slot* slot = add_stream(f.stream, protocol);
  ++peer_streams;
  const NetProtocol& t = protocol->table;
  if (t.opt_on_open != nullptr && t.opt_on_open(t.ctx, slot->handle.get(), peer_id) != 1) {
    reset.code = NET_ERR_REFUSED;
    queue_frame(reset);
    finish(f.stream, NET_ERR_REFUSED);
  } else if (auto it = streams.find(f.stream); it != streams.end()) {
    grant(f.stream, &it->second.impl->recv_window, kStreamGrant);
  }
  return state != ConnState::done;
}

// Raises a window this side grants from its initial size to `granted`.
void Conn::grant(std::uint32_t stream, std::uint64_t* window, std::uint64_t granted) {
  if (*window >= granted) return;
  NetFrame w{};
  w.type = NET_FRAME_WINDOW;
  w.stream = stream;
  w.value = static_cast<std::uint32_t>(granted - *window);
  *window = granted;
  queue_frame(w);
}

// Grants the peer back what was consumed, once a quarter of the window this
// side grants is: big steps, well before the peer runs dry.
void Conn::credit(std::uint32_t stream, std::uint64_t* consumed_bytes, std::uint64_t* window,
                  std::uint64_t granted) {
  if (*consumed_bytes < granted / 4) return;
  NetFrame w{};
  w.type = NET_FRAME_WINDOW;
  w.stream = stream;
  w.value = static_cast<std::uint32_t>(*consumed_bytes);
  *window += *consumed_bytes;
  *consumed_bytes = 0;
  queue_frame(w);
}

// Tops up what the peer may send on a stream, in steps of at least a quarter
// of its limit: 1 MiB (the send queue's bound) less this side's own bytes
// queued on it; while this side has written nothing on it, the link's
// bandwidth-delay product (its shortest round trip at kReadStreamRate) when
// that is more, up to 4 MiB. A protocol that answers in its callback what it
// receives (an echo) so slows its peer down instead of having its answers
// refused, and a stream that only carries bytes in keeps a long link full.
void Conn::credit_stream(StreamImpl* impl) {
  if (impl->end_received) return;
  const std::uint64_t bdp = min_rtt_us * kReadStreamRate / 1000000;
  const std::uint64_t limit =
      impl->written ? kStreamGrant
                    : std::clamp<std::uint64_t>(bdp, kStreamGrant, kReadStreamGrantMax);
  std::size_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    queued = impl->queued_bytes;
  }
  if (queued + impl->recv_window + limit / 4 > limit) return;
  std::uint64_t give = limit - queued - impl->recv_window;
  credit(impl->id, &give, &impl->recv_window, 0);
}

// Sections 4.1 and 6: a stream's bytes, within both windows.
bool Conn::on_data(const NetFrame& f) {
  auto it = streams.find(f.stream);
  if (it == streams.end()) {
    const bool peers = f.stream % 2 == (direction == NET_OUTBOUND ? 0u : 1u);
    if ((peers && f.stream > last_peer_stream) || (!peers && f.stream >= next_stream)) {
      fail(NET_ERR_PROTOCOL, "DATA on a stream that was never opened");
      return false;
    }
  }
  if (f.bytes_sz > recv_window ||
      (it != streams.end() && f.bytes_sz > it->second.impl->recv_window)) {
    fail(NET_ERR_FLOW_CONTROL, "DATA beyond the window");
    return false;
  }
  recv_window -= f.bytes_sz;
  consumed += f.bytes_sz;
  if (it != streams.end()) {
    std::shared_ptr<StreamImpl> impl = it->second.impl;
    if (impl->end_received) {
      NetFrame reset{};
      reset.type = NET_FRAME_RESET;
      reset.stream = f.stream;
      reset.code = NET_ERR_STREAM_CLOSED;
      queue_frame(reset);
      finish(f.stream, NET_ERR_STREAM_CLOSED);
    } else {
      // A stream that was closed meanwhile has its bytes discarded.
      impl->recv_window -= f.bytes_sz;
      const bool end = (f.flags & NET_FRAME_FLAG_END) != 0;
      impl->end_received = end;
      const NetProtocol& t = impl->protocol->table;
      t.on_data(t.ctx, it->second.handle.get(), f.bytes, f.bytes_sz, end ? 1 : 0);
      if (state == ConnState::done) return false;
      if (!end && streams.count(f.stream) != 0) credit_stream(impl.get());
      if (end && impl->end_sent && streams.count(f.stream) != 0) finish(f.stream, NET_ERR_NONE);
    }
  }
  credit(0, &consumed, &recv_window, kConnectionGrant);
  return state != ConnState::done;
}

void Conn::on_window(const NetFrame& f) {
  auto it = streams.find(f.stream);
  if (it == streams.end()) return;  // ended: ignored (section 4.4)
  StreamImpl& impl = *it->second.impl;
  if (impl.send_window + f.value > NET_FRAME_WINDOW_MAX) {
    fail(NET_ERR_FLOW_CONTROL, "stream window above 2^31-1");
    return;
  }
  impl.send_window += f.value;
  if (impl.starved_seen) {
    impl.starved_seen = false;
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      impl.starved = false;
    }
    impl.drained.notify_all();
  }
  pump();
}

// Appends one DATA frame to wbuf from the next stream after rr_after that
// has bytes and credit, or an END to send. Returns false when none has.
bool Conn::fill_data() {
  if (streams.empty()) return false;
  auto it = streams.upper_bound(rr_after);
  for (std::size_t looked = 0; looked < streams.size(); ++looked, ++it) {
    if (it == streams.end()) it = streams.begin();
    StreamImpl& impl = *it->second.impl;
    if (impl.end_sent) continue;
    const bool has_bytes = !impl.queue.empty();
    if (!has_bytes && !impl.end_queued) continue;
    std::size_t n = 0;
    if (has_bytes) {
      const std::int64_t credit_left =
          std::min<std::int64_t>(impl.send_window, static_cast<std::int64_t>(send_window));
      if (credit_left <= 0) {
        if (impl.send_window <= 0 && !impl.starved_seen) {
          impl.starved_seen = true;
          std::lock_guard<std::mutex> lock(impl.mu);
          impl.starved = true;
        }
        continue;
      }
      n = std::min({impl.queue.front().size() - impl.front_at, NET_FRAME_PAYLOAD_MAX,
                    static_cast<std::size_t>(credit_left)});
    }
    NetFrame f{};
    f.type = NET_FRAME_DATA;
    f.stream = it->first;
    f.bytes = n > 0 ? impl.queue.front().data() + impl.front_at : nullptr;
    f.bytes_sz = n;
    const bool last =
        impl.end_queued &&
        (!has_bytes || (impl.queue.size() == 1 && impl.front_at + n == impl.queue.front().size()));
    if (last) f.flags = NET_FRAME_FLAG_END;
    const std::size_t at = wbuf.size();
    wbuf.resize(at + net_frame_encoded_sz(&f));
    (void)net_frame_encode(&f, wbuf.data() + at, wbuf.size() - at);
    impl.send_window -= static_cast<std::int64_t>(n);
    send_window -= n;
    impl.front_at += n;
    if (has_bytes && impl.front_at == impl.queue.front().size()) {
      impl.queue.pop_front();
      impl.front_at = 0;
    }
    std::size_t queued = 0;
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      impl.queued_bytes -= n;
      queued = impl.queued_bytes;
    }
    // Writers waiting for room are woken when half the queue is free (or it
    // is empty), not for every frame.
    if (queued == 0 ||
        (queued <= NET_STREAM_QUEUE_MAX / 2 && queued + n > NET_STREAM_QUEUE_MAX / 2)) {
      impl.drained.notify_all();
    }
    credit_stream(&impl);  // credit held back for this queue may go now
    rr_after = it->first;
    if (last) {
      impl.end_sent = true;
      if (impl.end_received) finish(it->first, NET_ERR_NONE);
    }
    return true;
  }
  return false;
}

// The stream is over: writers are told, the protocol hears it, and it goes.
void Conn::finish(std::uint32_t id, std::uint32_t code) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  Slot slot = std::move(it->second);
  streams.erase(it);
  if (id % 2 == (direction == NET_OUTBOUND ? 0u : 1u) && peer_streams > 0) --peer_streams;
  {
    std::lock_guard<std::mutex> lock(slot.impl->mu);
    slot.impl->over = true;
  }
  slot.impl->drained.notify_all();
  const NetProtocol& t = slot.impl->protocol->table;
  if (t.opt_on_close != nullptr) t.opt_on_close(t.ctx, slot.handle.get(), code);
}

}  // namespace zavu_net_internal

using namespace zavu_net_internal;

int net_host_add_protocol(NetHost* host, const NetProtocol* protocol, OsError* opt_error) {
  const std::size_t n = protocol->name != nullptr ? std::strlen(protocol->name) : 0;
  NetFrame probe{};
  probe.type = NET_FRAME_OPEN;
  probe.stream = 1;
  probe.bytes = reinterpret_cast<const unsigned char*>(protocol->name);
  probe.bytes_sz = n;
  unsigned char scratch[NET_FRAME_HEADER_SZ + NET_FRAME_PROTOCOL_MAX];
  if (n == 0 || protocol->on_data == nullptr ||
      net_frame_encode(&probe, scratch, sizeof scratch) == 0) {
    os_error_set(opt_error, 0,
                 "protocol name '%s': 1 to 64 visible ASCII characters, and a data "
                 "callback, are needed",
                 protocol->name != nullptr ? protocol->name : "");
    return 0;
  }
  std::lock_guard<std::mutex> lock(host->mu);
  for (const ProtocolEntry& p : host->protocols) {
    if (p.name == protocol->name) {
      os_error_set(opt_error, 0, "protocol %s is served already", protocol->name);
      return 0;
    }
  }
  ProtocolEntry entry;
  entry.name = protocol->name;
  entry.table = *protocol;
  host->protocols.push_back(std::move(entry));
  host->protocols.back().table.name = host->protocols.back().name.c_str();
  return 1;
}

int net_stream_open(NetHost* host, const char* peer_id, const char* protocol, void* opt_user,
                    NetStream** stream, OsError* opt_error) {
  *stream = nullptr;
  const ProtocolEntry* entry =
      find_protocol(host, reinterpret_cast<const unsigned char*>(protocol), std::strlen(protocol));
  if (entry == nullptr) {
    os_error_set(opt_error, 0, "protocol %s is not served here: its answers would have no reader",
                 protocol);
    return 0;
  }
  std::shared_ptr<Conn> conn = connection_of(host, peer_id, opt_error);
  if (!conn) return 0;
  std::promise<std::shared_ptr<StreamImpl>> made;
  asio::post(conn->strand, [&made, conn, entry, opt_user] {
    if (conn->state != ConnState::open || conn->close_queued) {
      made.set_value(nullptr);
      return;
    }
    const std::uint32_t id = conn->next_stream;
    conn->next_stream += 2;
    NetFrame open{};
    open.type = NET_FRAME_OPEN;
    open.stream = id;
    open.bytes = reinterpret_cast<const unsigned char*>(entry->name.data());
    open.bytes_sz = entry->name.size();
    Conn::Slot* slot = conn->add_stream(id, entry);
    std::shared_ptr<StreamImpl> impl = slot->impl;
    impl->user = opt_user;
    conn->queue_frame(open);
    conn->grant(id, &impl->recv_window, kStreamGrant);
    made.set_value(impl);  // last: the caller's frame goes once it is set
  });
  std::shared_ptr<StreamImpl> impl = made.get_future().get();
  if (!impl) {
    os_error_set(opt_error, 0, "the connection with %s is closing", peer_id);
    return 0;
  }
  *stream = new NetStream{impl};
  return 1;
}

namespace {

// Queues bytes on the connection's strand; false when the stream is over.
bool append_on_strand(Conn* conn, StreamImpl* impl, std::vector<unsigned char> bytes, bool end) {
  if (conn->streams.count(impl->id) == 0 || impl->end_queued) {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->queued_bytes -= bytes.size();
    return false;
  }
  if (!bytes.empty()) {
    impl->queue.push_back(std::move(bytes));
    impl->written = true;
  }
  impl->end_queued = impl->end_queued || end;
  conn->pump();
  return true;
}

}  // namespace

int net_stream_write(NetStream* stream, const unsigned char* bytes, std::size_t sz, int end,
                     OsError* opt_error) {
  std::shared_ptr<StreamImpl> impl = stream->impl;
  bool on_strand = false;
  {
    // The connection is held only while a piece is handed over, never while
    // a writer waits for credit: a writer released by the host's stop must
    // not be the last holder of a connection whose context is gone.
    const std::shared_ptr<Conn> conn = impl->conn.lock();
    if (!conn) {
      os_error_set(opt_error, 0, "the stream is over");
      return 0;
    }
    on_strand = conn->strand.running_in_this_thread();
  }
  if (on_strand) {
    // A callback cannot wait: past the queue's bound it is refused whole, so
    // that a peer that never grants credit cannot make this side hoard.
    std::lock_guard<std::mutex> lock(impl->mu);
    if (!impl->over && impl->queued_bytes + sz > NET_STREAM_QUEUE_MAX) {
      os_error_set(opt_error, ENOBUFS,
                   "the stream's send queue is full (%zu bytes): the peer does not take them",
                   impl->queued_bytes);
      return 0;
    }
  }
  std::size_t at = 0;
  do {
    // Pieces of at most a stream window, each queued once there is room.
    const std::size_t n = std::min<std::size_t>(sz - at, NET_STREAM_WINDOW);
    const bool last = at + n == sz;
    {
      std::unique_lock<std::mutex> lock(impl->mu);
      if (!on_strand) {
        impl->drained.wait(
            lock, [&] { return impl->over || impl->queued_bytes + n <= NET_STREAM_QUEUE_MAX; });
      }
      if (impl->over || impl->end_written) {
        os_error_set(opt_error, 0, impl->over ? "the stream is over" : "the stream was ended");
        return 0;
      }
      impl->queued_bytes += n;
      if (last && end != 0) impl->end_written = true;
    }
    std::vector<unsigned char> piece(bytes + at, bytes + at + n);
    const bool end_now = last && end != 0;
    const std::shared_ptr<Conn> conn = impl->conn.lock();
    if (!conn) {
      os_error_set(opt_error, 0, "the stream is over");
      return 0;
    }
    if (on_strand) {
      if (!append_on_strand(conn.get(), impl.get(), std::move(piece), end_now)) return 0;
    } else {
      asio::post(conn->strand, [conn, impl, piece = std::move(piece), end_now]() mutable {
        (void)append_on_strand(conn.get(), impl.get(), std::move(piece), end_now);
      });
    }
    at += n;
  } while (at < sz);
  return 1;
}

int net_stream_reset(NetStream* stream, std::uint32_t code) {
  std::shared_ptr<StreamImpl> impl = stream->impl;
  std::shared_ptr<Conn> conn = impl->conn.lock();
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (!conn || impl->over) return 0;
  }
  auto reset = [conn, impl, code] {
    if (conn->streams.count(impl->id) == 0) return;
    NetFrame f{};
    f.type = NET_FRAME_RESET;
    f.stream = impl->id;
    f.code = code;
    conn->queue_frame(f);
    conn->finish(impl->id, code);
  };
  if (conn->strand.running_in_this_thread()) {
    reset();
  } else {
    asio::post(conn->strand, reset);
  }
  return 1;
}

void net_stream_set_user(NetStream* stream, void* user) { stream->impl->user = user; }
int net_stream_room(NetStream* stream, std::size_t sz, unsigned timeout_ms) {
  StreamImpl* impl = stream->impl.get();
  std::unique_lock<std::mutex> lock(impl->mu);
  const auto room = [&] {
    return impl->over || impl->queued_bytes == 0 ||
           (impl->queued_bytes + sz <= NET_STREAM_QUEUE_MAX && !impl->starved);
  };
  if (timeout_ms > 0) impl->drained.wait_for(lock, std::chrono::milliseconds(timeout_ms), room);
  return !impl->over && room() ? 1 : 0;
}

void* net_stream_user(const NetStream* stream) { return stream->impl->user; }
const char* net_stream_peer_id(const NetStream* stream) { return stream->impl->peer_id; }
void net_stream_free(NetStream* stream) { delete stream; }
