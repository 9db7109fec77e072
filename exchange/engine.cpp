// The block exchange: serving peers' wants, fetching what the node lacks.
//
// Threads: the host's network thread runs the stream callbacks, which only
// parse messages and record what they say; `workers` answer peers' wants
// (store reads and stream writes, which may wait for the peer's window);
// the ticker decides which peer gets which want and sends the want lists;
// the checkers hash the blocks that arrive against their CIDs, several at
// once, and the storer puts the checked ones into the store, commits them in
// batches and hands them out. One mutex guards the engine's tables; each
// stream to a peer has its own for the writes on it.

#include "zavu/exchange/engine.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestro/crypto/hashing/hashing.h"
#include "zavu/exchange/message.h"
#include "zavu/filegraph/node.h"
#include "zavu/net/frame.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(20);
// News that comes sooner than this after the ticker's last round waits for
// the rest of it, so that rounds, each over every pending block under the
// engine's lock, stay few while blocks stream in (and the network thread
// seldom waits for the lock); a reader's want does not wait.
constexpr auto kRoundEvery = std::chrono::milliseconds(2);
constexpr auto kPeersRefresh = std::chrono::milliseconds(200);
// A block no peer had is asked of every connected peer again this often.
constexpr auto kProbeAgain = std::chrono::milliseconds(1000);
// Blocks a session may have wanted ahead of its reader.
constexpr std::size_t kPrefetchMax = 512;
// Links a session keeps to want later, once earlier ones arrived.
constexpr std::size_t kPrefetchQueueMax = 65536;
// Blocks received recently, to tell a duplicate from an unasked block.
constexpr std::size_t kRecentMax = 4096;
// Streams a peer may open to this node at a time.
constexpr unsigned kIncomingMax = 2;
// A provider that left a session's want unanswered for the retry time is
// passed over for the session's blocks this long, while another can send them.
constexpr auto kSlowFor = std::chrono::seconds(30);
// A peer's rate is sampled over blocks that took this long in all, and each
// sample weighs this much against the rate before it.
constexpr double kRateSampleS = 0.005;
constexpr double kRateWeight = 0.25;
// Blocks asked of one peer and awaited: what it delivers in kInFlightS at
// its measured rate (blocks taken as kBlockGuess bytes), from
// kPeerAsksLeast to EXCHANGE_PEER_ASKS_MAX, and kPeerAsksFirst before it is
// measured. A peer that many others share (the one node that holds a file
// everyone reads) is thus asked for few blocks at a time, and the others
// fetch the rest from whoever got them first.
constexpr double kInFlightS = 0.02;
constexpr double kBlockGuess = 262144;
constexpr unsigned kPeerAsksLeast = 4;
constexpr unsigned kPeerAsksFirst = 8;
// Wants of peers kept for blocks this node lacks, of all peers together.
constexpr std::size_t kWaitingMax = 65536;
// A worker waits at most this long for room in a stream to a peer; a peer
// whose stream has none then keeps its want and waits until its streams have
// room for kRoomAgain, so that peers that take no bytes hold no worker.
constexpr unsigned kRoomWaitMs = 100;
constexpr std::size_t kRoomAgain = NET_STREAM_QUEUE_MAX / 2;
// Checked blocks the storer puts into the store before one commit.
constexpr std::size_t kStoreBatchMax = 256;
// Bytes received and waiting for the storer beyond which no block is asked
// for: what the network may run ahead of the store while a commit syncs.
constexpr std::size_t kUnstoredMax = std::size_t{64} << 20;

// Threads that hash received blocks: as many as answer wants, at most the
// cores there are.
unsigned checkers_of(unsigned workers) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max(1u, std::min(workers, cores));
}

std::string key_of(const CidBinary& cid) {
  return std::string(reinterpret_cast<const char*>(cid.bytes), cid.sz);
}

CidBinary cid_of_key(const std::string& key) {
  CidBinary cid{};
  cid.sz = key.size();
  std::memcpy(cid.bytes, key.data(), key.size());
  return cid;
}

}  // namespace

namespace exchange_detail {

struct Engine;

// What the callbacks keep with a stream: whose it is and the message being
// read: its length prefix, then its body, gathered into a buffer of exactly
// the length announced, which a BLOCK hands on whole (no second copy).
struct StreamState {
  Engine* engine = nullptr;
  std::string peer;
  bool ours = false;  // this node opened it: it carries this node's messages
  std::atomic<bool> closed{false};
  unsigned char prefix[EXCHANGE_LENGTH_SZ] = {};
  std::size_t prefix_got = 0;
  std::size_t length = 0;  // of the body, once the prefix is whole
  std::vector<unsigned char> body;
};

struct ServedWant {
  std::uint32_t priority = 0;
  std::uint8_t flags = 0;
  std::uint64_t order = 0;  // arrival, for wants of one priority
};

// A rate of blocks from a peer, learnt from the blocks it sent: bytes per
// second while this node awaited blocks of it.
struct Rate {
  double bytes_per_s = 0;    // 0: not measured yet
  Clock::time_point last{};  // the last block's arrival
  // Blocks since the last sample and the time they took, each from when it
  // was asked or the one before it arrived, whichever is later.
  double acc_bytes = 0;
  double acc_s = 0;
};

// A stream this node opened to a peer, opened on first use; its mutex is
// held through each message's write.
struct PeerStream {
  std::mutex mu;
  NetStream* stream = nullptr;
  std::unique_ptr<StreamState> state;
  std::atomic<std::int64_t> writing_since_ms{0};  // 0: not in a write

  ~PeerStream() { net_stream_free(stream); }
};

struct Peer {
  std::string id;
  // This node's streams to the peer: blocks go on one, every other message
  // on the other, so that a want list or a HAVE never waits behind blocks
  // the peer is slow to take.
  PeerStream blocks;
  PeerStream control;

  // Under the engine's mutex.
  std::map<std::string, ServedWant> wants;  // by CID key
  // Its wants of blocks this node lacked when it answered them, kept (at
  // most EXCHANGE_PEER_WANTS_MAX, the oldest dropped first) until the block
  // arrives, when they are answered again.
  std::map<std::string, ServedWant> waiting;
  std::map<std::uint64_t, std::string> waiting_order;  // by ServedWant::order
  // This node's wants for it, written by a worker so that the ticker never
  // waits on a peer that is slow to read.
  std::vector<ExchangeWant> outgoing;
  bool queued = false;    // in the workers' queue
  bool serving = false;   // a worker has it
  unsigned incoming = 0;  // streams it opened, open now
  unsigned asks = 0;      // blocks asked of it and awaited
  Rate rate;
  bool cut = false;  // to be disconnected
  const char* cut_reason = nullptr;
  std::int64_t no_room_since_ms = 0;  // 0: not waiting for room (kRoomAgain)
  ExchangePeerStats stats{};
};

struct Session;

struct Pending {
  CidBinary cid{};
  std::string key;
  std::uint64_t seq = 0;
  std::uint64_t rank = 0;  // the order a prefetched block is asked in
  // received: the block came and waits to be checked and stored; the peer
  // it was asked of may be asked for others meanwhile.
  enum State { fresh, probing, asked, received } state = fresh;
  std::shared_ptr<Session> session;
  std::string asked_peer;
  std::string received_from;
  Clock::time_point asked_at{};
  std::set<std::string> asked_block;  // peers asked for the block, ever
  std::set<std::string> tried;        // said DONT_HAVE or did not answer
  std::set<std::string> probed;
  std::set<std::string> haves;
  // Peers that may keep a want of it of this node's: cancelled when it ends.
  std::set<std::string> told;
  bool announced = false;                  // every connected peer asked whether it has it
  Clock::time_point since = Clock::now();  // wanted since
  Clock::time_point deadline{};
  Clock::time_point next_probe{};
  int waiters = 0;
  bool done = false;
  int error = 0;  // errno of a failure
  std::string failure;
  // The block, checked against its CID and not yet stored: readers take it
  // from here instead of waiting for the store's commit.
  std::shared_ptr<const std::vector<unsigned char>> checked;
  std::size_t checked_at = 0;
  std::size_t checked_sz = 0;
};

struct Session {
  Engine* engine = nullptr;
  FilegraphStore table{};
  const FilegraphStore* local = nullptr;
  unsigned timeout_ms = EXCHANGE_FETCH_TIMEOUT_MS_DEFAULT;
  bool prefetch = false;
  // Under the engine's mutex.
  bool alive = true;
  std::set<std::string> providers;
  std::map<std::string, Clock::time_point> slow;  // passed over until then
  std::deque<CidBinary> prefetch_queue;
  // Blocks its store's get handed over before the store committed them.
  std::vector<std::shared_ptr<Pending>> handed;
  std::weak_ptr<Session> self;
};

// A block received: the whole BLOCK message (shared with the readers it is
// handed to once checked), the block at block_at in it.
struct Received {
  std::string peer;
  CidBinary cid{};
  std::shared_ptr<const std::vector<unsigned char>> message;
  std::size_t block_at = 0;
  std::size_t block_sz = 0;
  int verdict = 0;  // set by a checker: 1 matches its CID, -1 does not

  const unsigned char* block() const { return message->data() + block_at; }
};

struct Engine {
  ExchangeOptions options{};
  std::chrono::milliseconds retry{EXCHANGE_RETRY_MS};

  std::mutex mu;
  std::condition_variable tick;      // the ticker: something to send
  std::condition_variable work;      // the workers: a peer with wants
  std::condition_variable arrived;   // fetchers: a pending want is done
  std::condition_variable received;  // the checkers: a block to check
  std::condition_variable checked;   // the storer: a block checked
  bool stopping = false;
  bool refresh_now = false;  // a new want: the ticker reads the connected peers first
  bool tick_due = false;     // something for the ticker to look at since it last did
  bool urgent = false;       // a reader waits for a block: the ticker goes round at once
  std::map<std::string, std::shared_ptr<Peer>> peers;
  std::deque<std::shared_ptr<Peer>> runq;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending;
  std::uint64_t next_seq = 0;
  std::uint64_t next_order = 0;
  unsigned asks = 0;
  std::deque<Received> inbox;   // received, to be checked
  std::deque<Received> outbox;  // checked, to be stored
  // Bytes of the blocks received and not yet stored (inbox, outbox and the
  // storer's batch): no more blocks are asked for while kUnstoredMax are.
  std::size_t unstored_bytes = 0;
  // Received blocks by the value of `stored` once each was in the store.
  std::unordered_map<std::string, std::uint64_t> recent;
  std::deque<std::string> recent_order;
  // Counts blocks put into the store. A reader samples it before it asks the
  // store whether it holds a block: a block in `recent` with a later count
  // came in between, and is not wanted again.
  std::atomic<std::uint64_t> stored{0};
  // Peers whose wants wait for a block, by its CID key; kWaitingMax in all.
  std::unordered_map<std::string, std::set<std::string>> waited;
  std::size_t waiting_total = 0;
  // Wants to withdraw, by peer: sent by the ticker.
  std::map<std::string, std::vector<CidBinary>> cancels;
  std::uint64_t rank_state = 0;  // the generator of prefetched blocks' ranks
  std::set<std::string> connected;
  std::set<StreamState*> incoming;  // states of streams peers opened
  std::set<Session*> sessions;      // alive
  ExchangeStats stats{};
  // The multihash and sender of the latest blocks received, newest last
  // (exchange_block_source).
  std::deque<std::pair<std::string, std::string>> sources;

  std::vector<std::thread> threads;
};

}  // namespace exchange_detail

using namespace exchange_detail;

struct ExchangeEngine {
  Engine e;
};

struct ExchangeSession {
  std::shared_ptr<Session> s;
};

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

__attribute__((format(printf, 2, 3))) void log_line(Engine* e, const char* format, ...) {
  if (e->options.opt_log == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  e->options.opt_log(e->options.opt_log_ctx, line);
}

std::shared_ptr<Peer> peer_locked(Engine* e, const std::string& id) {
  std::shared_ptr<Peer>& p = e->peers[id];
  if (!p) {
    p = std::make_shared<Peer>();
    p->id = id;
    std::snprintf(p->stats.peer_id, sizeof p->stats.peer_id, "%s", id.c_str());
  }
  return p;
}

// Wakes the ticker: there is news for it (a want, an answer, a peer cut).
void poke_locked(Engine* e) {
  e->tick_due = true;
  e->tick.notify_one();
}

void cut_locked(Engine* e, Peer* p, const char* reason) {
  if (p->cut) return;
  p->cut = true;
  p->cut_reason = reason;
  e->stats.peers_cut++;
  poke_locked(e);
}

void remember_recent_locked(Engine* e, const std::string& key) {
  const std::uint64_t at = e->stored.fetch_add(1) + 1;
  const auto [it, added] = e->recent.try_emplace(key, at);
  if (!added) {
    it->second = at;
    return;
  }
  e->recent_order.push_back(key);
  if (e->recent_order.size() > kRecentMax) {
    e->recent.erase(e->recent_order.front());
    e->recent_order.pop_front();
  }
}

// Whether the block came into the store after `sampled` (a value of
// e->stored taken before the store was asked and said it lacks the block).
bool stored_since_locked(const Engine* e, const std::string& key, std::uint64_t sampled) {
  const auto it = e->recent.find(key);
  return it != e->recent.end() && it->second > sampled;
}

// The block of w is no longer awaited from the peer it was asked of: that
// peer may be asked for another.
void release_ask_locked(Engine* e, Pending* w) {
  if (w->state != Pending::asked) return;
  auto it = e->peers.find(w->asked_peer);
  if (it != e->peers.end() && it->second->asks > 0) {
    it->second->asks--;
    it->second->stats.asked = it->second->asks;
  }
  if (e->asks > 0) e->asks--;
}

void remember_source_locked(Engine* e, const CidBinary& cid, const std::string& peer) {
  CidBinaryParts parts{};
  if (cid_binary_parse(cid.bytes, cid.sz, &parts) == 0) return;
  e->sources.emplace_back(
      std::string(reinterpret_cast<const char*>(parts.multihash), parts.multihash_sz), peer);
  if (e->sources.size() > EXCHANGE_SOURCES_MAX) e->sources.pop_front();
}

// ---- Wants of blocks this node lacks: kept, and answered once the block
// arrives.

void forget_waiting_locked(Engine* e, Peer* p, const std::string& key) {
  auto it = p->waiting.find(key);
  if (it == p->waiting.end()) return;
  p->waiting_order.erase(it->second.order);
  p->waiting.erase(it);
  e->waiting_total--;
  auto by_key = e->waited.find(key);
  if (by_key != e->waited.end()) {
    by_key->second.erase(p->id);
    if (by_key->second.empty()) e->waited.erase(by_key);
  }
}

void forget_all_waiting_locked(Engine* e, Peer* p) {
  while (!p->waiting.empty()) {
    const std::string key = p->waiting.begin()->first;  // a copy: the entry goes
    forget_waiting_locked(e, p, key);
  }
}

// Keeps a want the store could not answer. Once the block arrives, a peer
// told DONT_HAVE hears HAVE (it has asked elsewhere meanwhile), one that
// asked only whether this node has it hears HAVE, and one that waits
// silently for the block gets the block.
void keep_waiting_locked(Engine* e, Peer* p, const std::string& key, ServedWant want) {
  if (p->cut || p->wants.count(key) != 0) return;  // asked again meanwhile: that want stands
  forget_waiting_locked(e, p, key);
  if ((want.flags & EXCHANGE_ENTRY_SEND_DONT_HAVE) != 0) want.flags = EXCHANGE_ENTRY_HAVE_ONLY;
  if (p->waiting.size() >= EXCHANGE_PEER_WANTS_MAX) {
    const std::string oldest = p->waiting_order.begin()->second;
    forget_waiting_locked(e, p, oldest);
  }
  if (e->waiting_total >= kWaitingMax) return;
  want.order = e->next_order++;
  p->waiting[key] = want;
  p->waiting_order[want.order] = key;
  e->waited[key].insert(p->id);
  e->waiting_total++;
}

// Puts a peer with wants in the workers' queue, unless it is there or served.
void queue_peer_locked(Engine* e, const std::shared_ptr<Peer>& p) {
  if ((p->wants.empty() && p->outgoing.empty()) || p->queued || p->serving || p->cut ||
      p->no_room_since_ms != 0) {
    return;
  }
  p->queued = true;
  e->runq.push_back(p);
  e->work.notify_one();
}

// The block named `key` arrived: the wants that waited for it are answered.
void release_waiting_locked(Engine* e, const std::string& key) {
  auto by_key = e->waited.find(key);
  if (by_key == e->waited.end()) return;
  const std::set<std::string> ids = std::move(by_key->second);
  e->waited.erase(by_key);
  for (const std::string& id : ids) {
    auto peer_it = e->peers.find(id);
    if (peer_it == e->peers.end()) continue;
    Peer* p = peer_it->second.get();
    auto it = p->waiting.find(key);
    if (it == p->waiting.end()) continue;
    const ServedWant want = it->second;
    p->waiting_order.erase(want.order);
    p->waiting.erase(it);
    e->waiting_total--;
    if (p->wants.size() >= EXCHANGE_PEER_WANTS_MAX) continue;
    p->wants.emplace(key, want);  // a want that came since stands
    p->stats.wants_kept = p->wants.size();
    queue_peer_locked(e, peer_it->second);
  }
}

// Writes one message (head, then the optional tail) on the stream to the
// peer, opening it first when needed; with room_ms, only when the stream has
// room for all of it within that time. Off the network thread only. Returns
// 1; 0 when the stream cannot be opened or written; -1 when it had no room
// (nothing written).
int peer_write(Engine* e, Peer* p, PeerStream* out, const unsigned char* head, std::size_t head_sz,
               const unsigned char* tail, std::size_t tail_sz, unsigned room_ms = 0) {
  std::lock_guard<std::mutex> lock(out->mu);
  if (out->stream != nullptr && out->state->closed.load()) {
    net_stream_free(out->stream);
    out->stream = nullptr;
    out->state.reset();
  }
  if (out->stream == nullptr) {
    auto state = std::make_unique<StreamState>();
    state->engine = e;
    state->peer = p->id;
    state->ours = true;
    NetStream* stream = nullptr;
    if (net_stream_open(e->options.host, p->id.c_str(), EXCHANGE_PROTOCOL, state.get(), &stream,
                        nullptr) == 0) {
      return 0;
    }
    out->stream = stream;
    out->state = std::move(state);
  }
  if (room_ms > 0 && net_stream_room(out->stream, head_sz + tail_sz, room_ms) == 0) {
    return out->state->closed.load() ? 0 : -1;
  }
  out->writing_since_ms = now_ms();
  bool ok = net_stream_write(out->stream, head, head_sz, 0, nullptr) == 1;
  if (ok && tail_sz > 0) ok = net_stream_write(out->stream, tail, tail_sz, 0, nullptr) == 1;
  out->writing_since_ms = 0;
  return ok ? 1 : 0;
}

// Whether a peer that waits for room has it again in both of its streams
// (kRoomAgain), or they are gone; never waits (false while a writer holds
// one).
bool peer_room_again(Peer* p) {
  for (PeerStream* out : {&p->blocks, &p->control}) {
    std::unique_lock<std::mutex> lock(out->mu, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (out->stream != nullptr && !out->state->closed.load() &&
        net_stream_room(out->stream, kRoomAgain, 0) == 0) {
      return false;
    }
  }
  return true;
}

// ---- Serving: the callbacks record wants, the workers answer them.

void on_wantlist(Engine* e, Peer* p, const ExchangeMessage& msg) {
  if ((msg.list_flags & EXCHANGE_LIST_FULL) != 0) {
    p->wants.clear();
    forget_all_waiting_locked(e, p);
  }
  for (std::size_t i = 0; i < msg.entry_cnt; ++i) {
    ExchangeWant want{};
    if (exchange_wantlist_entry(&msg, i, &want) == 0) break;
    const std::string key = key_of(want.cid);
    // A new want, or a cancel, replaces one kept waiting.
    forget_waiting_locked(e, p, key);
    if ((want.flags & EXCHANGE_ENTRY_CANCEL) != 0) {
      p->wants.erase(key);
      continue;
    }
    ServedWant& served = p->wants[key];
    served.priority = want.priority;
    served.flags = want.flags;
    served.order = e->next_order++;
  }
  p->stats.wants_kept = p->wants.size();
  if (p->wants.size() > EXCHANGE_PEER_WANTS_MAX) {
    p->wants.clear();
    forget_all_waiting_locked(e, p);
    p->stats.wants_kept = 0;
    cut_locked(e, p, "more wants than a peer may keep");
    return;
  }
  queue_peer_locked(e, e->peers[p->id]);
}

// What became of a want a worker answered.
enum class Answered { done, lacks, no_room };

// Answers one want from the store. Returns lacks when the store lacks the
// block (the want is then kept for when it arrives), no_room when the peer's
// stream had no room for the answer within kRoomWaitMs (nothing was sent).
Answered answer(Engine* e, Peer* p, const CidBinary& cid, const ServedWant& want) {
  const FilegraphStore* store = e->options.store;
  unsigned char head[EXCHANGE_LENGTH_SZ + 2 + CID_BINARY_MAX];
  const bool dont_have_wanted = (want.flags & EXCHANGE_ENTRY_SEND_DONT_HAVE) != 0;
  if ((want.flags & EXCHANGE_ENTRY_HAVE_ONLY) != 0) {
    const int has = store->has(store->ctx, &cid, nullptr);
    const Answered result = has == 1 ? Answered::done : Answered::lacks;
    if (has != 1 && !dont_have_wanted) return result;
    const std::size_t n = exchange_presence_encode(has == 1 ? EXCHANGE_HAVE : EXCHANGE_DONT_HAVE,
                                                   &cid, head, sizeof head);
    if (n > 0 && peer_write(e, p, &p->control, head, n, nullptr, 0, kRoomWaitMs) == -1) {
      return Answered::no_room;
    }
    return result;
  }
  FilegraphBuffer buf{};
  OsError err{};
  if (store->get(store->ctx, &cid, &buf, &err) == 0 || buf.sz > EXCHANGE_BLOCK_MAX) {
    filegraph_buffer_free(&buf);
    const Answered result = err.errno_value == ENOENT ? Answered::lacks : Answered::done;
    if (!dont_have_wanted) return result;
    const std::size_t n = exchange_presence_encode(EXCHANGE_DONT_HAVE, &cid, head, sizeof head);
    if (n > 0 && peer_write(e, p, &p->control, head, n, nullptr, 0, kRoomWaitMs) == -1) {
      return Answered::no_room;
    }
    return result;
  }
  const std::size_t n = exchange_block_header_encode(&cid, buf.sz, head, sizeof head);
  const int sent =
      n > 0 ? peer_write(e, p, &p->blocks, head, n, buf.bytes, buf.sz, kRoomWaitMs) : 0;
  if (sent == 1) {
    std::lock_guard<std::mutex> lock(e->mu);
    p->stats.blocks_sent++;
    p->stats.bytes_sent += buf.sz;
    e->stats.blocks_sent++;
    e->stats.bytes_sent += buf.sz;
  }
  filegraph_buffer_free(&buf);
  return sent == -1 ? Answered::no_room : Answered::done;
}

// Writes this node's wants to the peer, as few WANTLIST messages as hold them.
// Returns how many were written or dropped with a stream that failed; fewer
// than all when the stream had no room for the next message within
// kRoomWaitMs.
std::size_t send_wants(Engine* e, Peer* p, const std::vector<ExchangeWant>& wants) {
  for (std::size_t at = 0; at < wants.size(); at += EXCHANGE_WANTLIST_ENTRIES_MAX) {
    const std::size_t n = std::min(wants.size() - at, EXCHANGE_WANTLIST_ENTRIES_MAX);
    std::vector<unsigned char> bytes(exchange_wantlist_encoded_sz(wants.data() + at, n));
    if (exchange_wantlist_encode(0, wants.data() + at, n, bytes.data(), bytes.size()) == 0) {
      continue;
    }
    const int written =
        peer_write(e, p, &p->control, bytes.data(), bytes.size(), nullptr, 0, kRoomWaitMs);
    if (written == -1) return at;
    if (written == 0) break;
  }
  return wants.size();
}

void worker_run(Engine* e) {
  std::unique_lock<std::mutex> lock(e->mu);
  for (;;) {
    e->work.wait(lock, [e] { return e->stopping || !e->runq.empty(); });
    if (e->stopping) return;
    std::shared_ptr<Peer> p = e->runq.front();
    e->runq.pop_front();
    p->queued = false;
    // A peer left waiting for room is queued again by the ticker.
    if (p->cut || p->no_room_since_ms != 0) continue;
    if (!p->outgoing.empty()) {
      // This node's wants go first.
      std::vector<ExchangeWant> list = std::move(p->outgoing);
      p->outgoing.clear();
      p->serving = true;
      lock.unlock();
      const std::size_t sent = send_wants(e, p.get(), list);
      lock.lock();
      p->serving = false;
      if (sent < list.size()) {
        // No room: the rest goes first once there is.
        p->outgoing.insert(p->outgoing.begin(), list.begin() + static_cast<std::ptrdiff_t>(sent),
                           list.end());
        p->no_room_since_ms = now_ms();
        continue;
      }
      queue_peer_locked(e, p);
      continue;
    }
    if (p->wants.empty()) continue;
    // The want of highest priority, the oldest among equals.
    auto best = p->wants.begin();
    for (auto it = p->wants.begin(); it != p->wants.end(); ++it) {
      if (it->second.priority > best->second.priority ||
          (it->second.priority == best->second.priority && it->second.order < best->second.order)) {
        best = it;
      }
    }
    const CidBinary cid = cid_of_key(best->first);
    const ServedWant want = best->second;
    p->wants.erase(best);
    p->stats.wants_kept = p->wants.size();
    p->serving = true;
    lock.unlock();
    const Answered answered = answer(e, p.get(), cid, want);
    lock.lock();
    p->serving = false;
    if (answered == Answered::no_room) {
      // The want is kept (one that came since stands), and the peer waits
      // for the ticker to see room in its streams again.
      p->wants.emplace(key_of(cid), want);
      p->stats.wants_kept = p->wants.size();
      p->no_room_since_ms = now_ms();
      continue;
    }
    if (answered == Answered::lacks) {
      const std::string key = key_of(cid);
      keep_waiting_locked(e, p.get(), key, want);
      // It may have arrived since the store was asked.
      if (e->recent.count(key) != 0) release_waiting_locked(e, key);
    }
    queue_peer_locked(e, p);
  }
}

// ---- Fetching: answers from peers.

bool slow_locked(const Session& s, const std::string& peer, Clock::time_point now) {
  auto it = s.slow.find(peer);
  return it != s.slow.end() && now < it->second;
}

void on_presence(Engine* e, Peer* p, const ExchangeMessage& msg) {
  const std::string key = key_of(msg.cid);
  auto it = e->pending.find(key);
  if (it == e->pending.end() || it->second->done) return;
  Pending& w = *it->second;
  if (msg.type == EXCHANGE_HAVE) {
    // It keeps no want of this node's for the block unless asked for it.
    if (w.state != Pending::asked || w.asked_peer != p->id) w.told.erase(p->id);
    w.haves.insert(p->id);
    w.tried.erase(p->id);
    // A peer that had a block none of the session's providers offered is
    // taken to hold the graph: it becomes one of them. A peer that says it
    // has a block it was told of holds that block, not the graph.
    if (w.state == Pending::probing) {
      if (w.session && !slow_locked(*w.session, p->id, Clock::now())) {
        w.session->providers.insert(p->id);
      }
      w.state = Pending::fresh;
    }
    // For a block asked already, the peer is kept in mind in case the ask
    // goes unanswered: nothing for the ticker now.
    if (w.state == Pending::asked || w.state == Pending::received) return;
  } else {
    w.tried.insert(p->id);
    w.haves.erase(p->id);
    if (w.state == Pending::asked && w.asked_peer == p->id) {
      release_ask_locked(e, &w);
      w.state = Pending::fresh;
    }
  }
  poke_locked(e);
}

void on_block(Engine* e, Peer* p, const ExchangeMessage& msg, std::vector<unsigned char>&& body) {
  const std::string key = key_of(msg.cid);
  auto it = e->pending.find(key);
  if (it == e->pending.end() || it->second->done || it->second->asked_block.count(p->id) == 0) {
    if (e->recent.count(key) != 0 ||
        (it != e->pending.end() && it->second->asked_block.count(p->id) != 0)) {
      p->stats.duplicates++;
      e->stats.duplicates++;
    } else {
      p->stats.unasked++;
      e->stats.unasked++;
    }
    return;
  }
  Pending& w = *it->second;
  if (w.state == Pending::received) {
    // Another peer's copy is being checked; a wrong one is asked for again.
    p->stats.duplicates++;
    e->stats.duplicates++;
    return;
  }
  if (w.state == Pending::asked && w.asked_peer == p->id) {
    Rate& rate = p->rate;
    const Clock::time_point now = Clock::now();
    rate.acc_bytes += static_cast<double>(msg.block_sz);
    rate.acc_s += std::chrono::duration<double>(now - std::max(rate.last, w.asked_at)).count();
    rate.last = now;
    if (rate.acc_s >= kRateSampleS) {
      const double sample = rate.acc_bytes / rate.acc_s;
      rate.bytes_per_s = rate.bytes_per_s == 0
                             ? sample
                             : rate.bytes_per_s * (1 - kRateWeight) + sample * kRateWeight;
      rate.acc_bytes = 0;
      rate.acc_s = 0;
    }
  }
  // The peer's slot is free at once: the check and the store's commit go on
  // while it sends the next blocks.
  release_ask_locked(e, &w);
  w.state = Pending::received;
  w.received_from = p->id;
  e->unstored_bytes += msg.block_sz;
  poke_locked(e);
  Received r;
  r.peer = p->id;
  r.cid = msg.cid;
  r.block_at = msg.block != nullptr ? static_cast<std::size_t>(msg.block - body.data()) : 0;
  r.block_sz = msg.block_sz;
  // The buffer moves: msg.block still points into it.
  r.message = std::make_shared<const std::vector<unsigned char>>(std::move(body));
  e->inbox.push_back(std::move(r));
  e->received.notify_one();
}

// The stream's next bytes: each message is gathered into a buffer of its
// own and decoded once whole; the engine's lock is taken only when a
// message is whole, not for every piece of a block.
void on_data(void* ctx, NetStream* stream, const unsigned char* bytes, std::size_t sz, int) {
  auto* e = static_cast<Engine*>(ctx);
  auto* st = static_cast<StreamState*>(net_stream_user(stream));
  if (st == nullptr || sz == 0) return;
  if (st->ours) {
    // The peer answers on streams of its own: nothing comes back on ours.
    net_stream_reset(stream, NET_ERR_PROTOCOL);
    return;
  }
  std::vector<ExchangeMessage> msgs;
  std::vector<std::vector<unsigned char>> bodies;  // of each message; msgs point into them
  const char* refused = nullptr;
  std::size_t at = 0;
  while (at < sz && refused == nullptr) {
    if (st->prefix_got < EXCHANGE_LENGTH_SZ) {
      const std::size_t n = std::min(EXCHANGE_LENGTH_SZ - st->prefix_got, sz - at);
      std::memcpy(st->prefix + st->prefix_got, bytes + at, n);
      st->prefix_got += n;
      at += n;
      if (st->prefix_got < EXCHANGE_LENGTH_SZ) break;
      if (exchange_message_length(st->prefix, &st->length) == 0) {
        refused = "a message length out of range";
        break;
      }
      st->body.clear();
      st->body.reserve(st->length);
    }
    const std::size_t n = std::min(st->length - st->body.size(), sz - at);
    st->body.insert(st->body.end(), bytes + at, bytes + at + n);
    at += n;
    if (st->body.size() < st->length) break;
    st->prefix_got = 0;
    ExchangeMessage msg{};
    const char* reason = nullptr;
    if (exchange_message_decode(st->body.data(), st->body.size(), &msg, &reason) == 0) {
      refused = reason;
      break;
    }
    bodies.push_back(std::move(st->body));  // its buffer, and msg's pointers into it, stay
    st->body = std::vector<unsigned char>();
    msgs.push_back(msg);
  }
  if (msgs.empty() && refused == nullptr) return;
  std::lock_guard<std::mutex> lock(e->mu);
  if (e->stopping) return;
  std::shared_ptr<Peer> p = peer_locked(e, st->peer);
  for (std::size_t i = 0; i < msgs.size() && !p->cut; ++i) {
    const ExchangeMessage& msg = msgs[i];
    switch (msg.type) {
      case EXCHANGE_WANTLIST:
        on_wantlist(e, p.get(), msg);
        break;
      case EXCHANGE_HAVE:
      case EXCHANGE_DONT_HAVE:
        on_presence(e, p.get(), msg);
        break;
      case EXCHANGE_BLOCK:
        on_block(e, p.get(), msg, std::move(bodies[i]));
        break;
      default:
        break;
    }
  }
  if (refused != nullptr) {
    log_line(e, "exchange: %s sent a message refused: %s", p->id.c_str(), refused);
    net_stream_reset(stream, NET_ERR_PROTOCOL);
    cut_locked(e, p.get(), refused);
  }
}

int on_open(void* ctx, NetStream* stream, const char* peer_id) {
  auto* e = static_cast<Engine*>(ctx);
  std::lock_guard<std::mutex> lock(e->mu);
  if (e->stopping) return 0;
  std::shared_ptr<Peer> p = peer_locked(e, peer_id);
  if (p->incoming >= kIncomingMax) return 0;
  p->incoming++;
  auto* st = new StreamState;
  st->engine = e;
  st->peer = peer_id;
  e->incoming.insert(st);
  net_stream_set_user(stream, st);
  return 1;
}

void on_close(void* ctx, NetStream* stream, std::uint32_t) {
  auto* e = static_cast<Engine*>(ctx);
  auto* st = static_cast<StreamState*>(net_stream_user(stream));
  if (st == nullptr) return;
  if (st->ours) {
    st->closed = true;
    return;
  }
  std::lock_guard<std::mutex> lock(e->mu);
  auto it = e->peers.find(st->peer);
  if (it != e->peers.end() && it->second->incoming > 0) it->second->incoming--;
  net_stream_set_user(stream, nullptr);
  e->incoming.erase(st);
  delete st;
}

// ---- The receiver: every block is hashed before anything keeps it.

void finish_locked(Engine* e, Pending* w, int error, const std::string& failure) {
  if (w->done) return;
  w->done = true;
  w->error = error;
  w->failure = failure;
  w->checked.reset();
  // Peers that may still keep a want of it are told it is no longer wanted.
  for (const std::string& id : w->told) e->cancels[id].push_back(w->cid);
  w->told.clear();
  release_ask_locked(e, w);
  if (w->waiters == 0) e->pending.erase(w->key);
  e->arrived.notify_all();
  poke_locked(e);
}

// The links of a protobuf node a prefetching session wants next.
void want_links(Engine* e, Session* s, const Received& r) {
  CidBinaryParts parts{};
  if (cid_binary_parse(r.cid.bytes, r.cid.sz, &parts) == 0 || parts.codec != CID_PROTOBUF) return;
  FilegraphNode node{};
  if (filegraph_node_decode(r.block(), r.block_sz, &node) != FILEGRAPH_OK) return;
  const FilegraphStore* store = e->options.store;
  std::vector<CidBinary> wanted;
  for (std::size_t i = 0; i < node.link_cnt; ++i) {
    const CidBinary child = filegraph_link_cid(&node.links[i]);
    if (store->has(store->ctx, &child, nullptr) != 1) wanted.push_back(child);
  }
  filegraph_node_free(&node);
  std::lock_guard<std::mutex> lock(e->mu);
  for (const CidBinary& child : wanted) {
    if (s->prefetch_queue.size() >= kPrefetchQueueMax) break;
    s->prefetch_queue.push_back(child);
  }
  poke_locked(e);
}

// A checker hashes blocks as they arrive, several checkers at once: a
// block's verdict is known before anything stores or passes it on.
void checker_run(Engine* e) {
  std::unique_lock<std::mutex> lock(e->mu);
  for (;;) {
    e->received.wait(lock, [e] { return e->stopping || !e->inbox.empty(); });
    if (e->stopping) return;
    Received r = std::move(e->inbox.front());
    e->inbox.pop_front();
    lock.unlock();
    CidBinaryParts parts{};
    r.verdict = cid_binary_parse(r.cid.bytes, r.cid.sz, &parts) == 1 &&
                        kestro_crypto_hashing_verify(r.block(), r.block_sz, parts.multihash,
                                                     parts.multihash_sz) == 1
                    ? 1
                    : -1;
    lock.lock();
    if (r.verdict == 1) {
      // Readers that wait for it may go on with it now.
      auto it = e->pending.find(key_of(r.cid));
      Pending* w = it != e->pending.end() ? it->second.get() : nullptr;
      if (w != nullptr && !w->done && w->state == Pending::received && w->received_from == r.peer) {
        w->checked = r.message;
        w->checked_at = r.block_at;
        w->checked_sz = r.block_sz;
        if (w->waiters > 0) e->arrived.notify_all();
      }
    }
    e->outbox.push_back(std::move(r));
    e->checked.notify_one();
  }
}

// The storer puts the checked blocks into the store, all that came since its
// last commit in one batch, so that the store's sync is shared by many.
void storer_run(Engine* e) {
  const FilegraphStore* store = e->options.store;
  std::unique_lock<std::mutex> lock(e->mu);
  for (;;) {
    e->checked.wait(lock, [e] { return e->stopping || !e->outbox.empty(); });
    if (e->stopping) return;
    std::vector<Received> batch;
    while (!e->outbox.empty() && batch.size() < kStoreBatchMax) {
      batch.push_back(std::move(e->outbox.front()));
      e->outbox.pop_front();
    }
    lock.unlock();
    std::vector<int> good(batch.size(), 0);
    std::vector<std::string> failures(batch.size());
    bool stored = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Received& r = batch[i];
      if (r.verdict != 1) {
        good[i] = -1;
        continue;
      }
      CidBinaryParts parts{};
      if (cid_binary_parse(r.cid.bytes, r.cid.sz, &parts) == 0) continue;
      CidBinary put_cid{};
      OsError err{};
      // Hashed once: the store is handed the digest just checked when it takes one.
      const bool hashed =
          store->opt_put_hashed != nullptr && parts.mh_code == KESTRO_HASHING_SHA2_256;
      if ((hashed ? store->opt_put_hashed(store->ctx, r.block(), r.block_sz, parts.multihash,
                                          parts.multihash_sz, parts.version, parts.codec, &put_cid,
                                          &err)
                  : store->put(store->ctx, r.block(), r.block_sz, parts.version, parts.codec,
                               &put_cid, &err)) == 0 ||
          cid_binary_equal(&put_cid, &r.cid) == 0) {
        failures[i] = err.message[0] != '\0' ? err.message : "the store names it otherwise";
        continue;
      }
      good[i] = 1;
      stored = true;
    }
    OsError commit_err{};
    if (stored && store->commit(store->ctx, &commit_err) == 0) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (good[i] == 1) {
          good[i] = 0;
          failures[i] = commit_err.message;
        }
      }
    }
    std::vector<std::pair<std::shared_ptr<Session>, std::size_t>> expand;
    std::vector<std::string> to_cut;
    lock.lock();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Received& r = batch[i];
      e->unstored_bytes -= r.block_sz;
      auto peer_it = e->peers.find(r.peer);
      Peer* p = peer_it != e->peers.end() ? peer_it->second.get() : nullptr;
      auto it = e->pending.find(key_of(r.cid));
      Pending* w = it != e->pending.end() ? it->second.get() : nullptr;
      if (good[i] == -1) {
        e->stats.wrong++;
        if (p != nullptr) {
          p->stats.wrong++;
          cut_locked(e, p, "a block that does not match its CID");
        }
        if (w != nullptr && !w->done) {
          w->tried.insert(r.peer);
          w->haves.erase(r.peer);
          if (w->session) w->session->providers.erase(r.peer);
          if (w->state == Pending::received && w->received_from == r.peer) {
            w->state = Pending::fresh;
          }
        }
        continue;
      }
      if (good[i] == 0) {
        if (w != nullptr) finish_locked(e, w, EIO, failures[i]);
        continue;
      }
      if (w == nullptr || w->done) {
        if (p != nullptr) p->stats.duplicates++;
        e->stats.duplicates++;
        continue;
      }
      if (p != nullptr) {
        p->stats.blocks_received++;
        p->stats.bytes_received += r.block_sz;
      }
      e->stats.blocks_received++;
      e->stats.bytes_received += r.block_sz;
      remember_source_locked(e, r.cid, r.peer);
      remember_recent_locked(e, w->key);
      // Peers whose wants of it waited here hear of it; every other peer
      // this node asked or told of it hears it is no longer wanted.
      release_waiting_locked(e, w->key);
      w->told.erase(r.peer);
      if (w->session && w->session->prefetch && w->session->alive)
        expand.emplace_back(w->session, i);
      finish_locked(e, w, 0, "");
    }
    lock.unlock();
    for (const auto& [session, i] : expand) want_links(e, session.get(), batch[i]);
    lock.lock();
  }
}

// ---- The ticker: who is asked for what.

struct Outgoing {
  std::vector<ExchangeWant> wants;
};

void add_want(std::map<std::string, Outgoing>* sends, const std::string& peer, const CidBinary& cid,
              std::uint32_t priority, std::uint8_t flags) {
  ExchangeWant want{};
  want.cid = cid;
  want.priority = priority;
  want.flags = flags;
  (*sends)[peer].wants.push_back(want);
}

// The priority a want goes out with: the oldest first, and a block a reader
// waits for above every block read ahead (the top bit).
std::uint32_t priority_of(const Pending& w) {
  return (0x7fffffffu - static_cast<std::uint32_t>(w.seq & 0x7fffffffu)) |
         (w.waiters > 0 ? 0x80000000u : 0);
}

unsigned asks_allowed(const Peer& p) {
  if (p.rate.bytes_per_s == 0) return kPeerAsksFirst;
  const double blocks = p.rate.bytes_per_s * kInFlightS / kBlockGuess;
  return static_cast<unsigned>(
      std::clamp(blocks, static_cast<double>(kPeerAsksLeast), double{EXCHANGE_PEER_ASKS_MAX}));
}

// Of the peers named in `ids` that may be asked for w's block, the one
// expected to deliver it first: the fewest blocks asked of it and awaited
// for its measured rate (a peer not measured yet counts as the fastest, so
// that it gets tried); with skip_slow, none the session passed over.
// *any tells whether there was such a peer at all, busy ones included.
// Whether a peer that is not slow for the want's session may still say it
// has the block: for the retry time a slow peer is asked only when none can.
bool others_may_answer_locked(const Engine* e, const Pending* w, Clock::time_point now) {
  if (!w->session || now - w->since >= e->retry) return false;
  for (const std::string& id : e->connected) {
    if (w->tried.count(id) != 0 || slow_locked(*w->session, id, now)) continue;
    auto it = e->peers.find(id);
    if (it != e->peers.end() && !it->second->cut) return true;
  }
  return false;
}

Peer* pick_locked(Engine* e, const Pending* w, const std::set<std::string>& ids, bool skip_slow,
                  Clock::time_point now, bool* any) {
  double fastest = 0;
  for (const std::string& id : ids) {
    auto it = e->peers.find(id);
    if (it != e->peers.end()) fastest = std::max(fastest, it->second->rate.bytes_per_s);
  }
  Peer* best = nullptr;
  double best_wait = 0;
  for (const std::string& id : ids) {
    if (e->connected.count(id) == 0 || w->tried.count(id) != 0) continue;
    if (skip_slow && w->session && slow_locked(*w->session, id, now)) continue;
    auto it = e->peers.find(id);
    if (it == e->peers.end() || it->second->cut) continue;
    *any = true;
    Peer* p = it->second.get();
    // A block a reader waits for goes out at once, beyond the peer's share,
    // and is sent next (its priority is above every block read ahead).
    if (p->asks >= asks_allowed(*p) + (w->waiters > 0 ? EXCHANGE_PEER_ASKS_READERS : 0)) continue;
    const double rate = p->rate.bytes_per_s > 0 ? p->rate.bytes_per_s : fastest;
    const double wait = (p->asks + 1) / (rate > 0 ? rate : 1);
    if (best == nullptr || wait < best_wait) {
      best = p;
      best_wait = wait;
    }
  }
  return best;
}

// Schedules one pending block. *free_asks counts the blocks that connected
// peers may still be asked for in this round: with none left, a block told
// of already has nothing to do until the next round.
void schedule_locked(Engine* e, Pending* w, Clock::time_point now,
                     std::map<std::string, Outgoing>* sends, unsigned* free_asks) {
  // A block received waits for the storer, not for a peer.
  if (w->state == Pending::received) return;
  if (now >= w->deadline) {
    if (w->waiters > 0) e->stats.fetch_timeouts++;
    std::string failure = cid_binary_text(&w->cid).text;
    failure += ": not found on any of " + std::to_string(e->connected.size()) + " connected peers";
    finish_locked(e, w, ETIMEDOUT, failure);
    return;
  }
  if (w->state == Pending::asked) {
    const bool gone = e->connected.count(w->asked_peer) == 0;
    if (!gone && now - w->asked_at < e->retry) return;
    // Unanswered: cancelled there and asked elsewhere, and the session's
    // next blocks go to its other providers.
    if (!gone) add_want(sends, w->asked_peer, w->cid, 0, EXCHANGE_ENTRY_CANCEL);
    if (!gone && w->session) {
      w->session->providers.erase(w->asked_peer);
      w->session->slow[w->asked_peer] = now + kSlowFor;
    }
    w->told.erase(w->asked_peer);
    w->tried.insert(w->asked_peer);
    release_ask_locked(e, w);
    w->state = Pending::fresh;
  }
  if (w->state == Pending::fresh && w->announced && *free_asks == 0 && w->waiters == 0) return;
  // The peers that said they have it come first; the session's providers,
  // which had blocks of the graph, are asked when none of those did.
  bool any = false;
  // A peer slow for the session only when no other has it.
  Peer* best = nullptr;
  for (int pass = 0; pass < 2 && !any; ++pass) {
    const bool skip_slow = pass == 0;
    if (!skip_slow && others_may_answer_locked(e, w, now)) break;
    best = pick_locked(e, w, w->haves, skip_slow, now, &any);
    if (best == nullptr && !any && w->session)
      best = pick_locked(e, w, w->session->providers, skip_slow, now, &any);
  }
  if (best != nullptr && e->asks < EXCHANGE_ASKS_MAX && e->unstored_bytes < kUnstoredMax) {
    add_want(sends, best->id, w->cid, priority_of(*w), EXCHANGE_ENTRY_SEND_DONT_HAVE);
    w->state = Pending::asked;
    w->asked_peer = best->id;
    w->asked_at = now;
    w->asked_block.insert(best->id);
    w->told.insert(best->id);
    best->asks++;
    best->stats.asked = best->asks;
    e->asks++;
    if (*free_asks > 0) --*free_asks;
  }
  if (any) {
    // Every other connected peer is asked once whether it has it: those
    // that do answer at once, those that get it later say so then, and
    // can be asked instead of a busy or slow provider.
    if (!w->announced) {
      w->announced = true;
      for (const std::string& id : e->connected) {
        if (w->told.count(id) != 0 || w->haves.count(id) != 0) continue;
        auto it = e->peers.find(id);
        if (it != e->peers.end() && it->second->cut) continue;
        add_want(sends, id, w->cid, priority_of(*w), EXCHANGE_ENTRY_HAVE_ONLY);
        w->told.insert(id);
      }
    }
    return;
  }
  // No provider: every connected peer is asked whether it has it, a peer
  // connected since at once, and all of them again each kProbeAgain.
  if (w->state == Pending::probing && now >= w->next_probe) {
    w->probed.clear();
    w->tried.clear();
    w->next_probe = now + kProbeAgain;
  }
  if (w->state != Pending::probing) w->next_probe = now + kProbeAgain;
  for (const std::string& id : e->connected) {
    if (w->probed.count(id) != 0 || w->tried.count(id) != 0) continue;
    auto it = e->peers.find(id);
    if (it != e->peers.end() && it->second->cut) continue;
    add_want(sends, id, w->cid, priority_of(*w),
             EXCHANGE_ENTRY_HAVE_ONLY | EXCHANGE_ENTRY_SEND_DONT_HAVE);
    w->probed.insert(id);
    w->told.insert(id);
  }
  w->announced = true;
  w->state = Pending::probing;
}

void refresh_peers(Engine* e) {
  NetPeerInfo* infos = nullptr;
  std::size_t cnt = 0;
  if (net_host_peers(e->options.host, &infos, &cnt, nullptr) == 0) return;
  std::set<std::string> now;
  for (std::size_t i = 0; i < cnt; ++i) now.insert(infos[i].peer_id);
  std::free(infos);
  std::lock_guard<std::mutex> lock(e->mu);
  e->connected = std::move(now);
  // Peers gone with nothing kept are forgotten; so are their wants that
  // waited for blocks.
  for (auto it = e->peers.begin(); it != e->peers.end();) {
    Peer& p = *it->second;
    if (e->connected.count(it->first) == 0) forget_all_waiting_locked(e, &p);
    if (e->connected.count(it->first) == 0 && p.incoming == 0 && p.asks == 0 && !p.serving &&
        !p.queued) {
      it = e->peers.erase(it);
    } else {
      ++it;
    }
  }
}

// Whether any peer is connected; the list is read afresh when it was empty,
// so that a peer connected a moment ago counts.
bool any_peer(Engine* e) {
  {
    std::lock_guard<std::mutex> lock(e->mu);
    if (!e->connected.empty()) return true;
  }
  refresh_peers(e);
  std::lock_guard<std::mutex> lock(e->mu);
  return !e->connected.empty();
}

// The next of the engine's pseudo-random ranks (splitmix64).
std::uint64_t next_rank_locked(Engine* e) {
  std::uint64_t z = (e->rank_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// How far out of order blocks read ahead may be asked for: each is asked
// within this many places of where the graph has it, in an order this node
// draws. Nodes reading one graph at once thus ask for different blocks
// first and serve each other, while a reader still finds the blocks near
// its place arriving: the horizon is what the connected peers are asked for
// at a time (a block at the reader's place is one of those asked already,
// not one drawn last), all the read-ahead with many peers.
std::uint64_t read_ahead_horizon_locked(const Engine* e) {
  const std::uint64_t peers = std::max<std::size_t>(1, e->connected.size());
  return std::min<std::uint64_t>(kPrefetchMax, peers * EXCHANGE_PEER_ASKS_MAX);
}

// Sessions' links move into the wants as room frees up. A link the store
// holds by now (it came for another reader) is not wanted again; one that
// left the store since it came (a gc) is.
void admit_prefetched(Engine* e, Clock::time_point now) {
  std::vector<std::pair<std::shared_ptr<Session>, CidBinary>> next;
  {
    std::lock_guard<std::mutex> lock(e->mu);
    std::map<Session*, std::size_t> ahead;
    for (auto& [key, w] : e->pending) {
      if (w->session && w->waiters == 0 && !w->done) ahead[w->session.get()]++;
    }
    for (Session* s : e->sessions) {
      for (std::size_t n = ahead[s]; n < kPrefetchMax && !s->prefetch_queue.empty(); ++n) {
        next.emplace_back(s->self.lock(), s->prefetch_queue.front());
        s->prefetch_queue.pop_front();
      }
    }
  }
  if (next.empty()) return;
  const FilegraphStore* store = e->options.store;
  const std::uint64_t sampled = e->stored.load();
  std::vector<char> held(next.size(), 0);
  for (std::size_t i = 0; i < next.size(); ++i)
    held[i] = store->has(store->ctx, &next[i].second, nullptr) == 1 ? 1 : 0;
  std::lock_guard<std::mutex> lock(e->mu);
  const std::uint64_t horizon = read_ahead_horizon_locked(e);
  for (std::size_t i = 0; i < next.size(); ++i) {
    const std::shared_ptr<Session>& s = next[i].first;
    if (held[i] != 0 || !s || !s->alive) continue;
    if (stored_since_locked(e, key_of(next[i].second), sampled)) continue;
    std::shared_ptr<Pending>& w = e->pending[key_of(next[i].second)];
    if (w) continue;
    w = std::make_shared<Pending>();
    w->cid = next[i].second;
    w->key = key_of(w->cid);
    w->seq = e->next_seq++;
    w->rank = w->seq + next_rank_locked(e) % horizon;
    w->session = s;
    w->deadline = now + std::chrono::milliseconds(s->timeout_ms);
  }
}

void ticker_run(Engine* e) {
  Clock::time_point refreshed{};
  for (;;) {
    const Clock::time_point now = Clock::now();
    bool refresh = false;
    {
      std::lock_guard<std::mutex> lock(e->mu);
      refresh = e->refresh_now;
      e->refresh_now = false;
    }
    if (refresh || now - refreshed >= kPeersRefresh) {
      refresh_peers(e);
      refreshed = now;
    }
    admit_prefetched(e, now);
    std::map<std::string, Outgoing> sends;
    std::vector<std::pair<std::shared_ptr<Peer>, const char*>> cut;
    {
      std::unique_lock<std::mutex> lock(e->mu);
      if (e->stopping) return;
      std::vector<std::shared_ptr<Pending>> order;
      order.reserve(e->pending.size());
      for (auto& [key, w] : e->pending) order.push_back(w);
      // Blocks a reader waits for first, in the order asked; then the
      // blocks read ahead, in an order of this node's own, so that nodes
      // reading one graph at once fetch different blocks first and can
      // serve them to each other.
      std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if ((a->waiters > 0) != (b->waiters > 0)) return a->waiters > 0;
        if (a->waiters > 0) return a->seq < b->seq;
        return a->rank != b->rank ? a->rank < b->rank : a->seq < b->seq;
      });
      unsigned free_asks = 0;
      for (const std::string& id : e->connected) {
        auto it = e->peers.find(id);
        if (it == e->peers.end()) {
          free_asks += kPeerAsksFirst;
        } else if (!it->second->cut && it->second->asks < asks_allowed(*it->second)) {
          free_asks += asks_allowed(*it->second) - it->second->asks;
        }
      }
      if (e->asks >= EXCHANGE_ASKS_MAX || e->unstored_bytes >= kUnstoredMax) free_asks = 0;
      for (const std::shared_ptr<Pending>& w : order) {
        if (w->done) continue;
        // A block received is stored and counted whatever became of its
        // session (its reader may have taken it before the commit).
        if (w->waiters == 0 && w->session && !w->session->alive && w->state != Pending::received) {
          finish_locked(e, w.get(), ECANCELED, "the session ended");
          continue;
        }
        schedule_locked(e, w.get(), now, &sends, &free_asks);
      }
      for (auto& [id, cids] : e->cancels) {
        if (e->connected.count(id) == 0) continue;
        for (const CidBinary& cid : cids) add_want(&sends, id, cid, 0, EXCHANGE_ENTRY_CANCEL);
      }
      e->cancels.clear();
      for (auto& [id, p] : e->peers) {
        if (p->cut) {
          cut.emplace_back(p, p->cut_reason);
          continue;
        }
        // A peer that takes no bytes is disconnected, which ends the write
        // that waits for it.
        for (const PeerStream* out : {&p->blocks, &p->control}) {
          const std::int64_t since = out->writing_since_ms.load();
          if (since != 0 && now_ms() - since > static_cast<std::int64_t>(e->options.stall_ms)) {
            cut_locked(e, p.get(), "took no block for too long");
          }
        }
        // A peer left for want of room is served again once it took the
        // bytes, and disconnected like the one above when it never does.
        if (p->no_room_since_ms != 0) {
          if (peer_room_again(p.get())) {
            p->no_room_since_ms = 0;
            queue_peer_locked(e, p);
          } else if (now_ms() - p->no_room_since_ms >
                     static_cast<std::int64_t>(e->options.stall_ms)) {
            cut_locked(e, p.get(), "took no block for too long");
          }
        }
      }
      // The want lists go to the workers; then the ticker waits for news
      // or the next tick's timeouts.
      for (auto& [id, out] : sends) {
        std::shared_ptr<Peer> p = peer_locked(e, id);
        p->outgoing.insert(p->outgoing.end(), out.wants.begin(), out.wants.end());
        queue_peer_locked(e, p);
      }
      e->tick.wait_for(lock, kTick, [e] { return e->tick_due || e->stopping; });
      e->tick.wait_until(lock, now + kRoundEvery, [e] { return e->urgent || e->stopping; });
      e->tick_due = false;
      e->urgent = false;
    }
    for (const auto& [p, reason] : cut) {
      log_line(e, "exchange: disconnecting %s: %s", p->id.c_str(), reason);
      (void)net_host_disconnect(e->options.host, p->id.c_str(), nullptr);
      std::lock_guard<std::mutex> lock(e->mu);
      p->cut = false;
      p->no_room_since_ms = 0;
      p->wants.clear();
      p->outgoing.clear();
      forget_all_waiting_locked(e, p.get());
      p->stats.wants_kept = 0;
      e->connected.erase(p->id);
    }
  }
}

// ---- Sessions' table.

int fetch(Session* s, const CidBinary* cid, FilegraphBuffer* opt_buf, OsError* opt_error);

int session_get(void* ctx, const CidBinary* cid, FilegraphBuffer* buf, OsError* opt_error) {
  auto* s = static_cast<Session*>(ctx);
  const FilegraphStore* local = s->local;
  OsError err{};
  if (local->get(local->ctx, cid, buf, &err) == 1) return 1;
  if (err.errno_value != ENOENT) {
    if (opt_error != nullptr) *opt_error = err;
    return 0;
  }
  // With no peer to ask, the store's answer stands.
  if (!any_peer(s->engine)) {
    if (opt_error != nullptr) *opt_error = err;
    return 0;
  }
  const int fetched = fetch(s, cid, buf, opt_error);
  if (fetched != 1) return fetched == 2 ? 1 : 0;
  return local->get(local->ctx, cid, buf, opt_error);
}

int session_has(void* ctx, const CidBinary* cid, OsError* opt_error) {
  const FilegraphStore* local = static_cast<Session*>(ctx)->local;
  return local->has(local->ctx, cid, opt_error);
}

int session_put(void* ctx, const unsigned char* block, std::size_t block_sz, int version,
                std::uint64_t codec, CidBinary* cid, OsError* opt_error) {
  const FilegraphStore* local = static_cast<Session*>(ctx)->local;
  return local->put(local->ctx, block, block_sz, version, codec, cid, opt_error);
}

int session_put_hashed(void* ctx, const unsigned char* block, std::size_t block_sz,
                       const unsigned char* multihash, std::size_t multihash_sz, int version,
                       std::uint64_t codec, CidBinary* cid, OsError* opt_error) {
  const FilegraphStore* local = static_cast<Session*>(ctx)->local;
  return local->opt_put_hashed(local->ctx, block, block_sz, multihash, multihash_sz, version, codec,
                               cid, opt_error);
}

int session_commit(void* ctx, OsError* opt_error) {
  const FilegraphStore* local = static_cast<Session*>(ctx)->local;
  return local->commit(local->ctx, opt_error);
}

// Starts one of the engine's threads under a name that tells it apart in a
// profile or `top -H`.
void start_thread(Engine* e, const char* name, void (*run)(Engine*)) {
  e->threads.emplace_back(run, e);
  (void)pthread_setname_np(e->threads.back().native_handle(), name);
}

}  // namespace

int exchange_start(const ExchangeOptions* options, ExchangeEngine** engine, OsError* opt_error) {
  *engine = nullptr;
  auto* made = new (std::nothrow) ExchangeEngine;
  if (made == nullptr) {
    os_error_set(opt_error, ENOMEM, "cannot start the exchange: out of memory");
    return 0;
  }
  Engine* e = &made->e;
  e->options = *options;
  if (e->options.retry_ms != 0) e->retry = std::chrono::milliseconds(e->options.retry_ms);
  if (e->options.stall_ms == 0) e->options.stall_ms = EXCHANGE_SEND_STALL_MS;
  if (e->options.workers == 0) e->options.workers = 4;
  e->rank_state = std::random_device{}();
  NetProtocol protocol{};
  protocol.name = EXCHANGE_PROTOCOL;
  protocol.ctx = e;
  protocol.opt_on_open = on_open;
  protocol.on_data = on_data;
  protocol.opt_on_close = on_close;
  if (net_host_add_protocol(options->host, &protocol, opt_error) == 0) {
    delete made;
    return 0;
  }
  try {
    for (unsigned i = 0; i < e->options.workers; ++i) start_thread(e, "xchg-serve", worker_run);
    for (unsigned i = 0; i < checkers_of(e->options.workers); ++i)
      start_thread(e, "xchg-check", checker_run);
    start_thread(e, "xchg-store", storer_run);
    start_thread(e, "xchg-tick", ticker_run);
  } catch (const std::system_error&) {
    exchange_stop(made);
    os_error_set(opt_error, EAGAIN, "cannot start the exchange's threads");
    // The host still calls into the engine: it stays, stopped, until freed.
    *engine = made;
    return 0;
  }
  *engine = made;
  return 1;
}

void exchange_stop(ExchangeEngine* engine) {
  if (engine == nullptr) return;
  Engine* e = &engine->e;
  {
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->stopping && e->threads.empty()) return;
    e->stopping = true;
    for (auto& [key, w] : e->pending) {
      if (!w->done) {
        w->done = true;
        w->error = ECANCELED;
        w->failure = "the node is stopping";
      }
    }
    e->arrived.notify_all();
    e->work.notify_all();
    e->tick.notify_all();
    e->received.notify_all();
    e->checked.notify_all();
  }
  // A worker may wait on a peer's window: its stream is reset.
  {
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard<std::mutex> lock(e->mu);
      for (auto& [id, p] : e->peers) peers.push_back(p);
    }
    for (const auto& p : peers) {
      for (PeerStream* out : {&p->blocks, &p->control}) {
        if (out->writing_since_ms.load() == 0) continue;
        // Not under its mutex: the writer holds it while it waits.
        NetStream* stream = out->stream;
        if (stream != nullptr) net_stream_reset(stream, NET_ERR_CANCEL);
      }
    }
  }
  for (std::thread& t : e->threads) t.join();
  e->threads.clear();
}

void exchange_free(ExchangeEngine* engine) {
  if (engine == nullptr) return;
  exchange_stop(engine);
  Engine* e = &engine->e;
  for (auto& [id, p] : e->peers) {
    for (PeerStream* out : {&p->blocks, &p->control}) {
      net_stream_free(out->stream);
      out->stream = nullptr;
    }
  }
  for (StreamState* st : e->incoming) delete st;
  delete engine;
}

int exchange_session_new(ExchangeEngine* engine, const FilegraphStore* local, unsigned timeout_ms,
                         int prefetch, ExchangeSession** session, OsError* opt_error) {
  *session = nullptr;
  auto* made = new (std::nothrow) ExchangeSession;
  if (made == nullptr) {
    os_error_set(opt_error, ENOMEM, "out of memory");
    return 0;
  }
  made->s = std::make_shared<Session>();
  Session* s = made->s.get();
  s->engine = &engine->e;
  s->local = local;
  s->timeout_ms = timeout_ms != 0 ? timeout_ms : EXCHANGE_FETCH_TIMEOUT_MS_DEFAULT;
  s->prefetch = prefetch != 0;
  s->table.ctx = s;
  s->table.get = session_get;
  s->table.has = session_has;
  s->table.put = session_put;
  s->table.commit = session_commit;
  s->table.opt_put_hashed = local->opt_put_hashed != nullptr ? session_put_hashed : nullptr;
  s->self = made->s;
  {
    std::lock_guard<std::mutex> lock(engine->e.mu);
    engine->e.sessions.insert(s);
  }
  *session = made;
  return 1;
}

const FilegraphStore* exchange_session_store(ExchangeSession* session) {
  return &session->s->table;
}

void exchange_session_prefetch(ExchangeSession* session, int prefetch) {
  Session* s = session->s.get();
  std::lock_guard<std::mutex> lock(s->engine->mu);
  s->prefetch = prefetch != 0;
}

void exchange_session_ahead(ExchangeSession* session, const CidBinary* cids, std::size_t cnt) {
  Session* s = session->s.get();
  Engine* e = s->engine;
  std::lock_guard<std::mutex> lock(e->mu);
  for (std::size_t i = 0; i < cnt && s->prefetch_queue.size() < kPrefetchQueueMax; ++i)
    s->prefetch_queue.push_back(cids[i]);
  poke_locked(e);
}

namespace {

// exchange_fetch, and with opt_buf a reader's fetch: a block checked against
// its CID is copied into *opt_buf as soon as it is, before the store commits
// it (its sync may take long). Returns 1 when the block is in the store, 2
// when *opt_buf holds it, 0 on failure.
int fetch(Session* s, const CidBinary* cid, FilegraphBuffer* opt_buf, OsError* opt_error) {
  Engine* e = s->engine;
  const FilegraphStore* store = e->options.store;
  const std::uint64_t sampled = e->stored.load();
  if (store->has(store->ctx, cid, nullptr) == 1) return 1;
  std::unique_lock<std::mutex> lock(e->mu);
  if (e->stopping) {
    os_error_set(opt_error, ECANCELED, "%s: the node is stopping", cid_binary_text(cid).text);
    return 0;
  }
  const std::string key = key_of(*cid);
  // It may have come for another reader since the store was asked.
  if (stored_since_locked(e, key, sampled)) return 1;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(s->timeout_ms);
  std::shared_ptr<Pending>& slot = e->pending[key];
  if (!slot) {
    slot = std::make_shared<Pending>();
    slot->cid = *cid;
    slot->key = key;
    slot->seq = e->next_seq++;
    slot->deadline = deadline;
    e->refresh_now = true;
  } else if (slot->deadline < deadline) {
    slot->deadline = deadline;
  }
  std::shared_ptr<Pending> w = slot;
  // The session of a waiter leads: its providers are asked.
  if (!w->session || !w->session->alive || w->waiters == 0) w->session = s->self.lock();
  w->waiters++;
  e->urgent = true;
  poke_locked(e);
  e->arrived.wait(lock, [&] { return w->done || (opt_buf != nullptr && w->checked); });
  w->waiters--;
  const int error = w->error;
  const std::string failure = w->failure;
  const std::shared_ptr<const std::vector<unsigned char>> checked = w->done ? nullptr : w->checked;
  const std::size_t checked_at = w->checked_at;
  const std::size_t checked_sz = w->checked_sz;
  if (checked) s->handed.push_back(w);
  // A block handed over before it is stored stays pending for the storer.
  if (w->waiters == 0 && w->done) {
    auto it = e->pending.find(key);
    if (it != e->pending.end() && it->second == w) e->pending.erase(it);
  }
  lock.unlock();
  if (checked) {
    if (filegraph_buffer_reserve(opt_buf, checked_sz) == 0) {
      os_error_set(opt_error, ENOMEM, "%s: out of memory", cid_binary_text(cid).text);
      return 0;
    }
    if (checked_sz > 0) std::memcpy(opt_buf->bytes, checked->data() + checked_at, checked_sz);
    opt_buf->sz = checked_sz;
    return 2;
  }
  if (error != 0) {
    os_error_set(opt_error, error, "%s", failure.c_str());
    return 0;
  }
  return 1;
}

}  // namespace

int exchange_fetch(ExchangeSession* session, const CidBinary* cid, OsError* opt_error) {
  return fetch(session->s.get(), cid, nullptr, opt_error);
}

int exchange_session_settle(ExchangeSession* session, OsError* opt_error) {
  Session* s = session->s.get();
  Engine* e = s->engine;
  std::unique_lock<std::mutex> lock(e->mu);
  const std::vector<std::shared_ptr<Pending>> handed = std::move(s->handed);
  s->handed.clear();
  int ok = 1;
  for (const std::shared_ptr<Pending>& w : handed) {
    e->arrived.wait(lock, [&] { return w->done; });
    if (w->error != 0 && ok == 1) {
      os_error_set(opt_error, w->error, "%s", w->failure.c_str());
      ok = 0;
    }
  }
  return ok;
}

void exchange_session_free(ExchangeSession* session) {
  if (session == nullptr) return;
  Engine* e = session->s->engine;
  (void)exchange_session_settle(session, nullptr);
  {
    std::lock_guard<std::mutex> lock(e->mu);
    session->s->alive = false;
    session->s->prefetch_queue.clear();
    e->sessions.erase(session->s.get());
    poke_locked(e);
  }
  delete session;
}

int exchange_block_source(ExchangeEngine* engine, const CidBinary* cid,
                          char peer_id[REPO_CONFIG_PEER_ID_SIZE]) {
  CidBinaryParts parts{};
  if (cid_binary_parse(cid->bytes, cid->sz, &parts) == 0) return 0;
  const std::string multihash(reinterpret_cast<const char*>(parts.multihash), parts.multihash_sz);
  Engine* e = &engine->e;
  std::lock_guard<std::mutex> lock(e->mu);
  for (auto it = e->sources.rbegin(); it != e->sources.rend(); ++it) {
    if (it->first == multihash) {
      std::snprintf(peer_id, REPO_CONFIG_PEER_ID_SIZE, "%s", it->second.c_str());
      return 1;
    }
  }
  return 0;
}

int exchange_stats(ExchangeEngine* engine, ExchangeStats* stats, ExchangePeerStats** opt_peers,
                   std::size_t* opt_peer_cnt, OsError* opt_error) {
  Engine* e = &engine->e;
  std::lock_guard<std::mutex> lock(e->mu);
  ExchangePeerStats* peers = nullptr;
  if (opt_peers != nullptr && !e->peers.empty()) {
    peers = static_cast<ExchangePeerStats*>(std::malloc(e->peers.size() * sizeof *peers));
    if (peers == nullptr) {
      os_error_set(opt_error, ENOMEM, "out of memory");
      return 0;
    }
    std::size_t i = 0;
    for (const auto& [id, p] : e->peers) peers[i++] = p->stats;
  }
  *stats = e->stats;
  std::uint64_t outstanding = 0;
  for (const auto& [key, w] : e->pending) outstanding += w->done ? 0 : 1;
  stats->wants_outstanding = outstanding;
  if (opt_peers != nullptr) {
    *opt_peers = peers;
    *opt_peer_cnt = e->peers.size();
  }
  return 1;
}
