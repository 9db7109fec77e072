// The exchange engine between hosts on a loopback of the test's own network
// namespace: a node fetches blocks that only an honest peer holds while
// hostile peers are connected too (one answers wants with wrong bytes, one
// sends blocks nobody asked for, one floods want lists, one says it has
// everything and never sends): every fetch completes from the honest peer
// with the right bytes, nothing else is stored, the wrong peer is cut off,
// the unasked blocks are counted, no peer's wants exceed the bound. A block no peer has
// fails after the session's timeout, naming the peers asked.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filegraph_memory_store.h"
#include "net/identity_key.h"
#include "net/private_netns.h"
#include "zavu/exchange/engine.h"
#include "zavu/exchange/message.h"
#include "zavu/filegraph/importer.h"
#include "zavu/net/host.h"

namespace {

std::vector<unsigned char> new_key() { return net_test_new_key(); }

template <typename Cond>
bool eventually(Cond cond, int ms = 10000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

struct Host {
  std::vector<unsigned char> key = new_key();
  NetHost* host = nullptr;
  std::string addr;
  void start() {
    NetHostOptions o{};
    o.identity_der = key.data();
    o.identity_der_sz = key.size();
    OsError err{};
    ASSERT_EQ(net_host_start(&o, &host, &err), 1) << err.message;
    char bound[NET_ADDRESS_TEXT_SIZE] = {};
    ASSERT_EQ(net_host_listen(host, "/ip4/127.0.0.1/tcp/0", bound, sizeof bound, &err), 1)
        << err.message;
    addr = bound;
  }
};

// A node: a host, a store in memory and the engine over both.
struct Node : Host {
  MemoryStore mem;
  FilegraphStore table{};
  ExchangeEngine* engine = nullptr;
  unsigned stall_ms = 0;
  unsigned retry_ms = 300;
  void start_engine() {
    start();
    table = mem.store(false);
    ExchangeOptions o{};
    o.host = host;
    o.store = &table;
    o.retry_ms = retry_ms;
    o.stall_ms = stall_ms;
    OsError err{};
    ASSERT_EQ(exchange_start(&o, &engine, &err), 1) << err.message;
  }
  ~Node() {
    exchange_stop(engine);
    net_host_stop(host);
    exchange_free(engine);
  }
};

// A raw block and its CID.
struct Block {
  std::string bytes;
  CidBinary cid;
};
Block raw_block(std::size_t sz) {
  Block b;
  b.bytes.resize(sz);
  RAND_bytes(reinterpret_cast<unsigned char*>(b.bytes.data()), static_cast<int>(sz));
  EXPECT_EQ(filegraph_cid_of_block(reinterpret_cast<const unsigned char*>(b.bytes.data()), sz, 1,
                                   CID_RAW, &b.cid, nullptr),
            1);
  return b;
}

// A file of `sz` random bytes in chunks of `chunk` imported into *store:
// its root, one protobuf node above the leaves.
CidBinary import_file(const FilegraphStore* store, std::size_t sz, std::size_t chunk) {
  struct Source {
    std::string bytes;
    std::size_t at = 0;
  } source{raw_block(sz).bytes, 0};
  FilegraphImportOptions o{};
  filegraph_import_options_default(&o);
  o.chunk_size = chunk;
  o.raw_leaves = 1;
  const auto read = [](void* cls, unsigned char* buffer, std::size_t size) -> long {
    auto* src = static_cast<Source*>(cls);
    const std::size_t n = std::min(size, src->bytes.size() - src->at);
    std::memcpy(buffer, src->bytes.data() + src->at, n);
    src->at += n;
    return static_cast<long>(n);
  };
  FilegraphImported out{};
  OsError err{};
  EXPECT_EQ(filegraph_import_reader(&o, store, read, &source, "file", nullptr, &out, &err), 1)
      << err.message;
  return out.cid;
}

// What a peer heard: a HAVE, DONT_HAVE or BLOCK, its CID and bytes.
struct Heard {
  std::uint8_t type;
  std::string cid;
  std::string bytes;
};

// Sends `wants` from one host to another on a stream of its own, as one
// WANTLIST per `lists` entries (0: all in one), written `piece` bytes at a
// time (0: at once), so that each piece travels in a frame of its own.
void send_wantlist(NetHost* from, NetHost* to, const std::vector<ExchangeWant>& wants,
                   std::size_t lists = 0, std::size_t piece = 0) {
  std::vector<unsigned char> bytes;
  const std::size_t per = lists == 0 ? wants.size() : lists;
  for (std::size_t at = 0; at < wants.size(); at += per) {
    const std::size_t n = std::min(per, wants.size() - at);
    const std::size_t sz = exchange_wantlist_encoded_sz(wants.data() + at, n);
    bytes.resize(bytes.size() + sz);
    ASSERT_EQ(
        exchange_wantlist_encode(0, wants.data() + at, n, bytes.data() + bytes.size() - sz, sz),
        sz);
  }
  NetStream* stream = nullptr;
  ASSERT_EQ(
      net_stream_open(from, net_host_peer_id(to), EXCHANGE_PROTOCOL, nullptr, &stream, nullptr), 1);
  const std::size_t step = piece == 0 ? bytes.size() : piece;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    EXPECT_EQ(
        net_stream_write(stream, bytes.data() + at, std::min(step, bytes.size() - at), 0, nullptr),
        1);
  }
  net_stream_free(stream);
}

// A raw block of sz random bytes, held by `node`'s store.
Block held_block(Node* node, std::size_t sz) {
  Block b = raw_block(sz);
  node->mem.blocks[MemoryStore::key(&b.cid)] = b.bytes;
  return b;
}

// `from` dials `to`; *opt_who gets what `from` learnt of it.
void connect(const Host& from, const Host& to, NetPeerInfo* opt_who = nullptr) {
  NetPeerInfo who{};
  ASSERT_EQ(
      net_host_connect(from.host, to.addr.c_str(), 0, opt_who != nullptr ? opt_who : &who, nullptr),
      1);
}

// The set-up of most cases: both nodes started (their options set before),
// the fetcher connected to the holder.
void start_pair(Node* holder, Node* fetcher) {
  ASSERT_NO_FATAL_FAILURE(holder->start_engine());
  ASSERT_NO_FATAL_FAILURE(fetcher->start_engine());
  ASSERT_NO_FATAL_FAILURE(connect(*fetcher, *holder));
}

// Fetches each of `blocks` in turn through one session of `node`'s engine
// (no prefetch, each block waiting at most timeout_ms): every one must come.
void fetch_each(Node* node, const std::vector<Block>& blocks, unsigned timeout_ms) {
  ExchangeSession* session = nullptr;
  ASSERT_EQ(exchange_session_new(node->engine, &node->table, timeout_ms, 0, &session, nullptr), 1);
  for (const Block& b : blocks) {
    OsError err{};
    EXPECT_EQ(exchange_fetch(session, &b.cid, &err), 1) << err.message;
  }
  exchange_session_free(session);
}

// A peer that speaks the exchange's messages as its mode says (`record`:
// only keeps what it hears). Its callbacks queue what arrives, each stream
// parsed on its own; its thread answers on its own stream.
enum class Mode { wrong, unasked, flood, silent, record };
struct Hostile : Host {
  Mode mode = Mode::silent;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, ExchangeWant>> wants;  // peer, want
  std::vector<Heard> heard;
  std::vector<std::string> peers_seen;
  bool stopping = false;
  std::thread thread;
  std::map<const NetStream*, std::vector<unsigned char>> bufs;
  std::atomic<int> block_wants{0};  // wants of blocks (not "only tell me") taken

  static void on_data(void* ctx, NetStream* stream, const unsigned char* bytes, std::size_t sz,
                      int) {
    auto* self = static_cast<Hostile*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu);
    std::vector<unsigned char>& buf = self->bufs[stream];
    buf.insert(buf.end(), bytes, bytes + sz);
    std::size_t length = 0;
    while (buf.size() >= 4 && exchange_message_length(buf.data(), &length) == 1 &&
           buf.size() >= 4 + length) {
      ExchangeMessage msg{};
      if (exchange_message_decode(buf.data() + 4, length, &msg, nullptr) == 1) {
        if (msg.type == EXCHANGE_WANTLIST) {
          for (std::size_t i = 0; i < msg.entry_cnt; ++i) {
            ExchangeWant w{};
            if (exchange_wantlist_entry(&msg, i, &w) == 1) {
              self->wants.emplace_back(net_stream_peer_id(stream), w);
            }
          }
        } else {
          self->heard.push_back(
              {msg.type, MemoryStore::key(&msg.cid),
               msg.block != nullptr
                   ? std::string(reinterpret_cast<const char*>(msg.block), msg.block_sz)
                   : std::string()});
        }
      }
      buf.erase(buf.begin(), buf.begin() + 4 + static_cast<long>(length));
    }
    self->cv.notify_one();
  }

  static void on_close(void* ctx, NetStream* stream, std::uint32_t) {
    auto* self = static_cast<Hostile*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu);
    self->bufs.erase(stream);
  }

  // What it heard of the CID: the types in order.
  std::vector<std::uint8_t> heard_of(const CidBinary& cid) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::uint8_t> types;
    for (const Heard& h : heard)
      if (h.cid == MemoryStore::key(&cid)) types.push_back(h.type);
    return types;
  }

  void serve() {
    start();
    NetProtocol p{};
    p.name = EXCHANGE_PROTOCOL;
    p.ctx = this;
    p.on_data = on_data;
    p.opt_on_close = on_close;
    OsError err{};
    ASSERT_EQ(net_host_add_protocol(host, &p, &err), 1);
    thread = std::thread([this] { run(); });
  }

  void send(const std::string& peer, const std::vector<unsigned char>& bytes,
            std::map<std::string, NetStream*>* streams) {
    NetStream*& s = (*streams)[peer];
    if (s == nullptr &&
        net_stream_open(host, peer.c_str(), EXCHANGE_PROTOCOL, nullptr, &s, nullptr) == 0) {
      return;
    }
    (void)net_stream_write(s, bytes.data(), bytes.size(), 0, nullptr);
  }

  void run() {
    std::map<std::string, NetStream*> streams;
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      cv.wait_for(lock, std::chrono::milliseconds(20));
      std::deque<std::pair<std::string, ExchangeWant>> got;
      got.swap(wants);
      std::vector<std::string> peers = peers_seen;
      lock.unlock();
      for (const auto& [peer, w] : got) {
        if ((w.flags & EXCHANGE_ENTRY_CANCEL) != 0 || mode == Mode::record) continue;
        std::vector<unsigned char> out(EXCHANGE_LENGTH_SZ + 2 + CID_BINARY_MAX + 64);
        if ((w.flags & EXCHANGE_ENTRY_HAVE_ONLY) != 0) {
          // Every hostile peer claims to have everything.
          out.resize(exchange_presence_encode(EXCHANGE_HAVE, &w.cid, out.data(), out.size()));
        } else {
          ++block_wants;
          if (mode != Mode::wrong) continue;  // silent: the want is taken and never answered
          const char wrong[] = "not the bytes of that CID";
          const std::size_t n =
              exchange_block_header_encode(&w.cid, sizeof wrong, out.data(), out.size());
          out.resize(n);
          out.insert(out.end(), wrong, wrong + sizeof wrong);
        }
        send(peer, out, &streams);
      }
      if (mode == Mode::unasked || mode == Mode::flood) {
        for (const std::string& peer : peers) {
          std::vector<unsigned char> out(EXCHANGE_MESSAGE_MAX);
          if (mode == Mode::unasked) {
            const Block b = raw_block(100);
            std::size_t n =
                exchange_block_header_encode(&b.cid, b.bytes.size(), out.data(), out.size());
            std::memcpy(out.data() + n, b.bytes.data(), b.bytes.size());
            out.resize(n + b.bytes.size());
          } else {
            std::vector<ExchangeWant> many(EXCHANGE_WANTLIST_ENTRIES_MAX);
            for (ExchangeWant& w : many) w = ExchangeWant{raw_block(8).cid, 1, 0};
            out.resize(
                exchange_wantlist_encode(0, many.data(), many.size(), out.data(), out.size()));
          }
          send(peer, out, &streams);
        }
      }
      lock.lock();
    }
    lock.unlock();
    for (auto& [peer, s] : streams) net_stream_free(s);
  }

  ~Hostile() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    cv.notify_one();
    if (thread.joinable()) thread.join();
    net_host_stop(host);
  }
};

// A peer that wants blocks and, once the first bytes of them arrive, takes
// nothing more: its network thread waits in the callback until the test
// ends, so its credit never goes back and whoever sends to it must wait.
struct Staller : Host {
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false;
  bool released = false;

  static void on_data(void* ctx, NetStream*, const unsigned char*, std::size_t, int) {
    auto* self = static_cast<Staller*>(ctx);
    std::unique_lock<std::mutex> lock(self->mu);
    self->stalled = true;
    self->cv.notify_all();
    self->cv.wait(lock, [self] { return self->released; });
  }

  void serve() {
    start();
    NetProtocol p{};
    p.name = EXCHANGE_PROTOCOL;
    p.ctx = this;
    p.on_data = on_data;
    OsError err{};
    ASSERT_EQ(net_host_add_protocol(host, &p, &err), 1);
  }

  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }

  ~Staller() {
    release();
    net_host_stop(host);
  }
};

ExchangeStats stats_of(ExchangeEngine* engine,
                       std::vector<ExchangePeerStats>* opt_peers = nullptr) {
  ExchangeStats s{};
  ExchangePeerStats* peers = nullptr;
  std::size_t cnt = 0;
  EXPECT_EQ(exchange_stats(engine, &s, &peers, &cnt, nullptr), 1);
  if (opt_peers != nullptr) opt_peers->assign(peers, peers + cnt);
  std::free(peers);
  return s;
}

// A gate that store hooks pass only once the test opens it. Declare it
// before the nodes, whose threads may call the store to the end, and a
// GateOpener after them: the gate opens however the case ends, before the
// nodes stop (a worker held at it would keep a node from stopping).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;  // callers that came to it while it was shut
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    if (!open) ++waiting;
    cv.wait(lock, [this] { return open; });
  }
  bool is_open() {
    std::lock_guard<std::mutex> lock(mu);
    return open;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};
struct GateOpener {
  Gate* gate;
  ~GateOpener() { gate->release(); }
};

// The gate of the case that runs, for store hooks (plain functions).
Gate* the_gate = nullptr;

// A holder and a fetcher (not started) with a gate that opens when the case
// ends, before they stop.
struct GatedPair {
  Gate gate;
  CidBinary root{};
  std::mutex mu;
  std::vector<std::string> given;  // blocks but the root the holder gave, in order
  Node holder;
  Node fetcher;
  GateOpener opener{&gate};
  GatedPair() { the_gate = &gate; }
  static GatedPair* the_pair;  // the last to note what it gave

  // The holder gives `root` at once and every other block once the gate is
  // open, noting the order it gives them in.
  void note_given(const CidBinary& graph_root) {
    root = graph_root;
    the_pair = this;
    holder.table.get = [](void* ctx, const CidBinary* cid, FilegraphBuffer* buf,
                          OsError* opt_error) {
      if (cid_binary_equal(cid, &the_pair->root) == 0) {
        the_pair->gate.pass();
        std::lock_guard<std::mutex> lock(the_pair->mu);
        the_pair->given.push_back(MemoryStore::key(cid));
      }
      return MemoryStore::get(ctx, cid, buf, opt_error);
    };
  }
};
GatedPair* GatedPair::the_pair = nullptr;

// The links of a protobuf node `node` holds.
std::vector<CidBinary> links_of(Node* node, const CidBinary& cid) {
  std::lock_guard<std::mutex> lock(node->mem.mutex);
  const std::string& bytes = node->mem.blocks[MemoryStore::key(&cid)];
  FilegraphNode decoded{};
  std::vector<CidBinary> links;
  EXPECT_EQ(filegraph_node_decode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size(), &decoded),
            FILEGRAPH_OK);
  for (std::size_t i = 0; i < decoded.link_cnt; ++i) {
    links.push_back(filegraph_link_cid(&decoded.links[i]));
  }
  filegraph_node_free(&decoded);
  return links;
}

TEST(ExchangeEngine, FetchesFromTheHonestPeerDespiteHostileOnes) {
  NET_TEST_IN_PRIVATE_NETNS();
  Node honest;
  Node fetcher;
  ASSERT_NO_FATAL_FAILURE(start_pair(&honest, &fetcher));
  std::vector<Block> blocks;
  for (int i = 0; i < 24; ++i) {
    blocks.push_back(held_block(&honest, 1000 + static_cast<std::size_t>(i) * 5000));
  }
  Hostile hostile[4];
  const Mode modes[4] = {Mode::wrong, Mode::unasked, Mode::flood, Mode::silent};
  NetPeerInfo who{};
  const auto join = [&](int i) {
    hostile[i].mode = modes[i];
    ASSERT_NO_FATAL_FAILURE(hostile[i].serve());
    ASSERT_NO_FATAL_FAILURE(connect(hostile[i], fetcher, &who));
    std::lock_guard<std::mutex> lock(hostile[i].mu);
    hostile[i].peers_seen.push_back(who.peer_id);
  };

  ExchangeSession* session = nullptr;
  ASSERT_EQ(exchange_session_new(fetcher.engine, &fetcher.table, 20000, 0, &session, nullptr), 1);
  std::atomic<int> fetched{0};
  const auto fetch_all = [&](std::size_t from, std::size_t to) {
    std::vector<std::thread> readers;
    for (std::size_t i = from; i < to; ++i) {
      readers.emplace_back([&, cid = blocks[i].cid] {
        OsError err{};
        if (exchange_fetch(session, &cid, &err) == 1) {
          ++fetched;
        } else {
          ADD_FAILURE() << err.message;
        }
      });
    }
    for (std::thread& t : readers) t.join();
  };
  // First a block only the wrong peer claims to have: it is asked, sends
  // wrong bytes, is cut off, and the fetch fails; nothing is stored.
  ASSERT_NO_FATAL_FAILURE(join(0));
  {
    ExchangeSession* short_session = nullptr;
    ASSERT_EQ(
        exchange_session_new(fetcher.engine, &fetcher.table, 1000, 0, &short_session, nullptr), 1);
    const Block elsewhere = raw_block(300);
    OsError err{};
    EXPECT_EQ(exchange_fetch(short_session, &elsewhere.cid, &err), 0);
    EXPECT_NE(std::string(err.message).find("not found on any of"), std::string::npos)
        << err.message;
    exchange_session_free(short_session);
    EXPECT_EQ(stats_of(fetcher.engine).wrong, 1u);
  }
  // Then all of them, while the others are connected.
  for (int i = 1; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(join(i));
  fetch_all(0, blocks.size());
  exchange_session_free(session);
  EXPECT_EQ(fetched.load(), 24);

  // Exactly the wanted blocks are stored, each with its own bytes.
  {
    std::lock_guard<std::mutex> lock(fetcher.mem.mutex);
    EXPECT_EQ(fetcher.mem.blocks.size(), blocks.size());
    for (const Block& b : blocks) {
      const auto it = fetcher.mem.blocks.find(MemoryStore::key(&b.cid));
      ASSERT_NE(it, fetcher.mem.blocks.end());
      EXPECT_EQ(it->second, b.bytes);
    }
  }
  // The peers that sent wrong blocks or flooded are cut off; unasked blocks
  // were dropped and counted; no peer's wants kept exceed the bound.
  EXPECT_TRUE(eventually([&] {
    const ExchangeStats s = stats_of(fetcher.engine);
    return s.unasked > 0 && s.peers_cut >= 1;
  }));
  std::vector<ExchangePeerStats> peers;
  const ExchangeStats s = stats_of(fetcher.engine, &peers);
  for (const ExchangePeerStats& p : peers) EXPECT_LE(p.wants_kept, EXCHANGE_PEER_WANTS_MAX);
  EXPECT_EQ(s.blocks_received, blocks.size());
  EXPECT_EQ(s.wants_outstanding, 0u);
  // Each block is known to have come from the honest peer; the wrong peer's
  // block, never stored, from none.
  for (const Block& b : blocks) {
    char from[REPO_CONFIG_PEER_ID_SIZE] = "";
    EXPECT_EQ(exchange_block_source(fetcher.engine, &b.cid, from), 1);
    EXPECT_STREQ(from, net_host_peer_id(honest.host));
  }
  char from[REPO_CONFIG_PEER_ID_SIZE] = "";
  const Block elsewhere = raw_block(300);
  EXPECT_EQ(exchange_block_source(fetcher.engine, &elsewhere.cid, from), 0);
  EXPECT_STREQ(from, "");
  const auto connected_to = [&](NetHost* h) {
    NetPeerInfo* list = nullptr;
    std::size_t cnt = 0;
    EXPECT_EQ(net_host_peers(fetcher.host, &list, &cnt, nullptr), 1);
    bool found = false;
    for (std::size_t i = 0; i < cnt; ++i)
      found = found || std::strcmp(list[i].peer_id, net_host_peer_id(h)) == 0;
    std::free(list);
    return found;
  };
  // The flooding peer's wants are answered as they come: it never holds more
  // than the bound (checked above), or it is cut off when it would.
  EXPECT_GT(s.wrong, 0u) << "the wrong peer was never asked for a block";
  EXPECT_FALSE(connected_to(hostile[0].host)) << "the wrong peer is connected";
  EXPECT_TRUE(connected_to(honest.host));
  const ExchangeStats served = stats_of(honest.engine);
  EXPECT_GE(served.blocks_sent, blocks.size());
}

// A provider that takes the wants of a session and never answers them is
// passed over for the session's next blocks once its wants timed out: the
// session's other provider gets them, instead of a share waiting out the
// retry time again.
TEST(ExchangeEngine, AProviderThatLeftWantsUnansweredGetsNoMoreOfTheSession) {
  NET_TEST_IN_PRIVATE_NETNS();
  Node honest;
  Node fetcher;
  ASSERT_NO_FATAL_FAILURE(start_pair(&honest, &fetcher));
  std::vector<Block> blocks;
  for (int i = 0; i < 96; ++i) {
    blocks.push_back(held_block(&honest, 2000));
  }
  Hostile silent;
  silent.mode = Mode::silent;
  ASSERT_NO_FATAL_FAILURE(silent.serve());
  ASSERT_NO_FATAL_FAILURE(connect(silent, fetcher));
  ExchangeSession* session = nullptr;
  ASSERT_EQ(exchange_session_new(fetcher.engine, &fetcher.table, 20000, 0, &session, nullptr), 1);
  const auto fetch_all = [&](std::size_t from, std::size_t to) {
    std::vector<std::thread> readers;
    for (std::size_t i = from; i < to; ++i) {
      readers.emplace_back([&, cid = blocks[i].cid] {
        OsError err{};
        EXPECT_EQ(exchange_fetch(session, &cid, &err), 1) << err.message;
      });
    }
    for (std::thread& t : readers) t.join();
  };
  // The honest peer answers after the silent one, which says it has
  // everything at once: its store is held a moment as each half starts.
  const auto held = [&](std::size_t from, std::size_t to) {
    std::atomic<bool> holding{false};
    std::thread holder([&] {
      std::lock_guard<std::mutex> lock(honest.mem.mutex);
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    while (!holding.load()) std::this_thread::yield();
    fetch_all(from, to);
    holder.join();
  };
  // Both say they have the first half: the silent one is asked for a share,
  // which comes from the honest one after the retry time.
  held(0, 48);
  const int first = silent.block_wants.load();
  EXPECT_GT(first, 0) << "the silent peer was never asked: the case shows nothing";
  held(48, 96);
  EXPECT_EQ(silent.block_wants.load(), first)
      << "the silent peer was asked for blocks of the second half";
  exchange_session_free(session);
  EXPECT_EQ(stats_of(fetcher.engine).blocks_received, blocks.size());
}

// Peers that want blocks and take none of their bytes hold no worker of the
// node that serves them: more of them than it has workers still leave it
// answering another peer at once, well before they are cut off for stalling.
TEST(ExchangeEngine, PeersThatTakeNoBytesHoldNoWorkerOfTheNode) {
  NET_TEST_IN_PRIVATE_NETNS();
  Node server;
  Node fetcher;
  ASSERT_NO_FATAL_FAILURE(server.start_engine());
  ASSERT_NO_FATAL_FAILURE(fetcher.start_engine());
  // Each staller asks for 2 MiB: more than a stream's window and send queue.
  std::vector<ExchangeWant> big;
  for (int i = 0; i < 8; ++i) big.push_back(ExchangeWant{held_block(&server, 262144).cid, 1, 0});
  std::vector<Block> wanted;
  for (int i = 0; i < 4; ++i) {
    wanted.push_back(held_block(&server, 4000));
  }
  // One more staller than the server has workers (4).
  Staller stallers[5];
  for (Staller& st : stallers) {
    ASSERT_NO_FATAL_FAILURE(st.serve());
    ASSERT_NO_FATAL_FAILURE(connect(st, server));
    ASSERT_NO_FATAL_FAILURE(send_wantlist(st.host, server.host, big));
  }
  // As many as the server has workers are sent bytes, and stall.
  EXPECT_TRUE(eventually([&] {
    int n = 0;
    for (Staller& st : stallers) {
      std::lock_guard<std::mutex> lock(st.mu);
      n += st.stalled ? 1 : 0;
    }
    return n >= 4;
  }));
  // Time for the server's writers to fill the stallers' windows and queues.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_NO_FATAL_FAILURE(connect(fetcher, server));
  // Far below the 30 s after which a staller is cut off.
  ASSERT_NO_FATAL_FAILURE(fetch_each(&fetcher, wanted, 8000));
  EXPECT_EQ(stats_of(server.engine).peers_cut, 0u) << "the case waited for a staller to be cut";
}

TEST(ExchangeEngine, ABlockNoPeerHasFailsAfterTheTimeoutNamingThePeers) {
  NET_TEST_IN_PRIVATE_NETNS();
  Node a;
  Node b;
  ASSERT_NO_FATAL_FAILURE(start_pair(&b, &a));
  ExchangeSession* session = nullptr;
  ASSERT_EQ(exchange_session_new(a.engine, &a.table, 500, 0, &session, nullptr), 1);
  const Block missing = raw_block(10);
  OsError err{};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange_fetch(session, &missing.cid, &err), 0);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(err.errno_value, ETIMEDOUT);
  EXPECT_EQ(std::string(err.message), std::string(cid_binary_text(&missing.cid).text) +
                                          ": not found on any of 1 connected peers");
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  // The session's store reads through: a block b has arrives.
  const Block there = held_block(&b, 2000);
  const FilegraphStore* store = exchange_session_store(session);
  FilegraphBuffer buf{};
  ASSERT_EQ(store->get(store->ctx, &there.cid, &buf, &err), 1) << err.message;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.bytes), buf.sz), there.bytes);
  filegraph_buffer_free(&buf);
  exchange_session_free(session);
  EXPECT_EQ(stats_of(a.engine).fetch_timeouts, 1u);
}

// A prefetching session wants the links of what it fetched; blocks that
// came once and left the store since (a gc) are wanted again, not taken for
// present.
TEST(ExchangeEngine, PrefetchWantsLinksAgainOnceTheyLeftTheStore) {
  NET_TEST_IN_PRIVATE_NETNS();
  Node holder;
  Node fetcher;
  ASSERT_NO_FATAL_FAILURE(start_pair(&holder, &fetcher));
  const CidBinary root = import_file(&holder.table, 64 * 1024, 1024);
  const std::size_t block_cnt = holder.mem.blocks.size();
  ASSERT_EQ(block_cnt, 65u);
  const auto held = [&] {
    std::lock_guard<std::mutex> lock(fetcher.mem.mutex);
    return fetcher.mem.blocks.size();
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first fetch" : "after the blocks left the store");
    {
      std::lock_guard<std::mutex> lock(fetcher.mem.mutex);
      fetcher.mem.blocks.clear();
    }
    ExchangeSession* session = nullptr;
    ASSERT_EQ(exchange_session_new(fetcher.engine, &fetcher.table, 5000, 1, &session, nullptr), 1);
    OsError err{};
    EXPECT_EQ(exchange_fetch(session, &root, &err), 1) << err.message;
    // Only the root was asked for: the leaves come because it links them.
    EXPECT_TRUE(eventually([&] { return held() == block_cnt; })) << held() << " blocks held";
    exchange_session_free(session);
  }
}

// Blocks asked ahead come with no read waiting for them, and only they: a
// session that does not prefetch leaves the links of a node asked ahead
// alone. Those still to come are no longer wanted once the session ends.
TEST(ExchangeEngine, BlocksAskedAheadComeAloneAndEndWithTheSession) {
  NET_TEST_IN_PRIVATE_NETNS();
  Node holder;
  Node fetcher;
  ASSERT_NO_FATAL_FAILURE(start_pair(&holder, &fetcher));
  const CidBinary root = import_file(&holder.table, 16 * 1024, 1024);
  const Block first = held_block(&holder, 1000);
  const Block second = held_block(&holder, 1000);
  const auto held = [&] {
    std::lock_guard<std::mutex> lock(fetcher.mem.mutex);
    return fetcher.mem.blocks.size();
  };
  ExchangeSession* session = nullptr;
  ASSERT_EQ(exchange_session_new(fetcher.engine, &fetcher.table, 60000, 0, &session, nullptr), 1);
  const CidBinary ahead[] = {first.cid, root, second.cid};
  exchange_session_ahead(session, ahead, 3);
  EXPECT_TRUE(eventually([&] { return held() == 3; })) << held() << " blocks held";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(held(), 3u) << "the root's leaves came too";

  const Block nowhere = raw_block(1000);
  exchange_session_ahead(session, &nowhere.cid, 1);
  EXPECT_TRUE(eventually([&] { return stats_of(fetcher.engine).wants_outstanding == 1; }));
  exchange_session_free(session);
  // Long before the session's timeout of 60 s.
  EXPECT_TRUE(eventually([&] { return stats_of(fetcher.engine).wants_outstanding == 0; }, 3000));
}

// A node keeps the wants of blocks it lacks and answers them once the block
// arrives from another peer: HAVE to a peer that asked whether it has it or
// that was told DONT_HAVE, the block to one that waits for it silently;
// a want cancelled meanwhile gets nothing.
TEST(ExchangeEngine, WantsOfBlocksANodeLacksAreAnsweredWhenTheBlockArrives) {
  NET_TEST_IN_PRIVATE_NETNS();
  Node holder;
  Node middle;
  Hostile asker;
  asker.mode = Mode::record;
  ASSERT_NO_FATAL_FAILURE(start_pair(&holder, &middle));
  ASSERT_NO_FATAL_FAILURE(asker.serve());
  ASSERT_NO_FATAL_FAILURE(connect(asker, middle));
  struct Case {
    const char* what;
    std::uint8_t flags;
    std::vector<std::uint8_t> heard;  // by the asker, in order
  };
  const Case cases[] = {
      {"only whether it has it, DONT_HAVE wanted",
       EXCHANGE_ENTRY_HAVE_ONLY | EXCHANGE_ENTRY_SEND_DONT_HAVE,
       {EXCHANGE_DONT_HAVE, EXCHANGE_HAVE}},
      {"only whether it has it", EXCHANGE_ENTRY_HAVE_ONLY, {EXCHANGE_HAVE}},
      {"the block, DONT_HAVE wanted",
       EXCHANGE_ENTRY_SEND_DONT_HAVE,
       {EXCHANGE_DONT_HAVE, EXCHANGE_HAVE}},
      {"the block", 0, {EXCHANGE_BLOCK}},
      {"cancelled before it came", EXCHANGE_ENTRY_HAVE_ONLY, {}},
  };
  std::vector<Block> blocks;
  std::vector<ExchangeWant> wants;
  for (const Case& c : cases) {
    blocks.push_back(held_block(&holder, 3000));
    wants.push_back(ExchangeWant{blocks.back().cid, 1, c.flags});
  }
  const auto send = [&](const std::vector<ExchangeWant>& list) {
    send_wantlist(asker.host, middle.host, list);
  };
  ASSERT_NO_FATAL_FAILURE(send(wants));
  // The DONT_HAVEs asked for come at once; then the last want is withdrawn.
  ASSERT_TRUE(eventually([&] {
    return asker.heard_of(blocks[0].cid).size() == 1 && asker.heard_of(blocks[2].cid).size() == 1;
  }));
  ASSERT_NO_FATAL_FAILURE(send({ExchangeWant{blocks.back().cid, 0, EXCHANGE_ENTRY_CANCEL}}));
  ASSERT_TRUE(eventually([&] { return stats_of(middle.engine).blocks_sent == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  ASSERT_NO_FATAL_FAILURE(fetch_each(&middle, blocks, 5000));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(eventually([&] { return asker.heard_of(blocks[i].cid) == cases[i].heard; }, 2000));
  }
  std::lock_guard<std::mutex> lock(asker.mu);
  for (const Heard& h : asker.heard) {
    if (h.type == EXCHANGE_BLOCK) {
      EXPECT_EQ(h.bytes, blocks[3].bytes);
    }
  }
}

// Nodes that read one graph at once from the node that holds it (and is
// slow to give it) take most of it from each other: each tells the other
// which blocks it got, and is asked for them.
TEST(ExchangeEngine, NodesReadingOneGraphAtOnceServeEachOther) {
  NET_TEST_IN_PRIVATE_NETNS();
  Node holder;
  Node readers[4];
  ASSERT_NO_FATAL_FAILURE(holder.start_engine());
  const CidBinary root = import_file(&holder.table, 64 * 8192, 8192);
  const std::size_t block_cnt = holder.mem.blocks.size();
  // The holder's store takes 10 ms for each block it gives.
  FilegraphStore slow = holder.table;
  slow.get = [](void* ctx, const CidBinary* cid, FilegraphBuffer* buf, OsError* opt_error) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return MemoryStore::get(ctx, cid, buf, opt_error);
  };
  holder.table = slow;
  for (Node& r : readers) {
    ASSERT_NO_FATAL_FAILURE(r.start_engine());
    ASSERT_NO_FATAL_FAILURE(connect(r, holder));
  }
  for (std::size_t i = 0; i < std::size(readers); ++i) {
    for (std::size_t j = i + 1; j < std::size(readers); ++j) {
      ASSERT_NO_FATAL_FAILURE(connect(readers[i], readers[j]));
    }
  }
  std::vector<std::thread> threads;
  for (Node& r : readers) {
    threads.emplace_back([&] {
      ExchangeSession* session = nullptr;
      ASSERT_EQ(exchange_session_new(r.engine, &r.table, 10000, 1, &session, nullptr), 1);
      OsError err{};
      EXPECT_EQ(exchange_fetch(session, &root, &err), 1) << err.message;
      EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(r.mem.mutex);
        return r.mem.blocks.size() == block_cnt;
      }));
      exchange_session_free(session);
    });
  }
  for (std::thread& t : threads) t.join();
  for (Node& r : readers) {
    std::lock_guard<std::mutex> lock(r.mem.mutex);
    EXPECT_EQ(r.mem.blocks, holder.mem.blocks);
  }
  const std::uint64_t from_holder = stats_of(holder.engine).blocks_sent;
  std::uint64_t between = 0;
  for (Node& r : readers) between += stats_of(r.engine).blocks_sent;
  EXPECT_EQ(from_holder + between, std::size(readers) * block_cnt) << "duplicates or blocks lost";
  // Without each other the holder sends every block to each.
  EXPECT_LT(from_holder, 2 * block_cnt)
      << "the holder sent " << from_holder << " blocks, the readers each other " << between;
}

}  // namespace

// A reader whose look in the store came just before another reader's fetch
// stored the block takes it from the store: it is not asked of a peer again.
TEST(ExchangeEngine, ABlockStoredWhileAReaderLookedIsNotFetchedAgain) {
  NET_TEST_IN_PRIVATE_NETNS();
  Node holder;
  Node fetcher;
  ASSERT_NO_FATAL_FAILURE(start_pair(&holder, &fetcher));
  const Block block = held_block(&holder, 5000);
  ExchangeSession* first = nullptr;
  ExchangeSession* late = nullptr;
  ASSERT_EQ(exchange_session_new(fetcher.engine, &fetcher.table, 5000, 0, &first, nullptr), 1);
  ASSERT_EQ(exchange_session_new(fetcher.engine, &fetcher.table, 5000, 0, &late, nullptr), 1);
  // The late reader's first look in the store: while it looks, the first
  // reader fetches and stores the block; the look still says "not held".
  struct Hook {
    ExchangeSession* first;
    const CidBinary* cid;
    std::atomic<int> looks{0};
    int first_fetch = -1;
  };
  static Hook* hook = nullptr;
  Hook here{first, &block.cid};
  hook = &here;
  // The store's own context stays: only its look is wrapped.
  fetcher.table.has = [](void* ctx, const CidBinary* cid, OsError* opt_error) -> int {
    const int held = MemoryStore::has(ctx, cid, opt_error);
    if (cid_binary_equal(cid, hook->cid) == 1 && hook->looks.fetch_add(1) == 0) {
      std::thread other(
          [] { hook->first_fetch = exchange_fetch(hook->first, hook->cid, nullptr); });
      other.join();
    }
    return held;
  };
  OsError err{};
  EXPECT_EQ(exchange_fetch(late, &block.cid, &err), 1) << err.message;
  EXPECT_EQ(here.first_fetch, 1);
  // Only the first reader's fetch reached the holder.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(stats_of(holder.engine).blocks_sent, 1u);
  EXPECT_EQ(stats_of(fetcher.engine).blocks_received, 1u);
  exchange_session_free(late);
  exchange_session_free(first);
}

// A peer that stops reading (its network thread stuck) while this node
// writes blocks to it is disconnected after the stall time, and the node's
// own fetches from other peers go on meanwhile and after.
TEST(ExchangeEngine, APeerThatStopsReadingIsCutOffAndFetchesGoOn) {
  NET_TEST_IN_PRIVATE_NETNS();
  Node node;
  node.stall_ms = 500;
  Node other;
  ASSERT_NO_FATAL_FAILURE(start_pair(&other, &node));
  // The stuck peer: its first bytes from the node stop its network thread
  // until the test lets it go.
  Staller stuck;
  ASSERT_NO_FATAL_FAILURE(stuck.serve());
  ASSERT_NO_FATAL_FAILURE(connect(stuck, node));
  // It wants 8 MiB of blocks the node holds: far more than its windows.
  std::vector<ExchangeWant> wants;
  for (int i = 0; i < 8; ++i) {
    wants.push_back(ExchangeWant{held_block(&node, EXCHANGE_BLOCK_MAX).cid, 1, 0});
  }
  ASSERT_NO_FATAL_FAILURE(send_wantlist(stuck.host, node.host, wants));
  // Blocks only the other peer has, fetched while the node's writes to the
  // stuck peer wait, and once it is cut off.
  ExchangeSession* session = nullptr;
  ASSERT_EQ(exchange_session_new(node.engine, &node.table, 5000, 0, &session, nullptr), 1);
  const auto fetch_one = [&] {
    const Block b = held_block(&other, 5000);
    OsError err{};
    EXPECT_EQ(exchange_fetch(session, &b.cid, &err), 1) << err.message;
  };
  ASSERT_TRUE(eventually([&] { return stats_of(node.engine).blocks_sent > 0; }));
  fetch_one();
  EXPECT_TRUE(eventually([&] { return stats_of(node.engine).peers_cut == 1; }, 5000));
  fetch_one();
  exchange_session_free(session);
  stuck.release();
}

// A block received frees the ask it answered at once, before the store
// commits it: while the fetcher's commits wait, its peer is asked for more
// than its share of blocks in flight, and no more than the bytes the engine
// lets wait for the store.
TEST(ExchangeEngine, WhileTheStoreCommitsThePeerIsAskedForMoreUpToABound) {
  NET_TEST_IN_PRIVATE_NETNS();
  // The fetcher's commits wait until the gate opens.
  GatedPair pair;
  Gate& here = pair.gate;
  Node& holder = pair.holder;
  Node& fetcher = pair.fetcher;
  // No want is asked again elsewhere during the case: only arrivals free asks.
  fetcher.retry_ms = 60000;
  ASSERT_NO_FATAL_FAILURE(start_pair(&holder, &fetcher));
  // 112 MiB wanted: beyond the 40 blocks a peer is asked for at a time and
  // the 64 MiB that may wait for the store.
  std::vector<Block> blocks;
  for (int i = 0; i < 112; ++i) blocks.push_back(held_block(&holder, EXCHANGE_BLOCK_MAX));
  fetcher.table.commit = [](void* ctx, OsError* opt_error) {
    the_gate->pass();
    return MemoryStore::commit(ctx, opt_error);
  };
  ExchangeSession* session = nullptr;
  ASSERT_EQ(exchange_session_new(fetcher.engine, &fetcher.table, 60000, 0, &session, nullptr), 1);
  std::vector<std::thread> readers;
  for (const Block& b : blocks) {
    readers.emplace_back([&, cid = b.cid] {
      OsError err{};
      EXPECT_EQ(exchange_fetch(session, &cid, &err), 1) << err.message;
    });
  }
  const auto sent = [&] { return stats_of(holder.engine).blocks_sent; };
  const bool more =
      eventually([&] { return sent() > EXCHANGE_PEER_ASKS_MAX + EXCHANGE_PEER_ASKS_READERS; });
  // Once no more come for a while, what waits for the store is the bound
  // and at most one peer's share in flight beyond it (readers wait for all).
  std::uint64_t before = 0;
  while (more && sent() != before) {
    before = sent();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const std::uint64_t held_back = sent();
  here.release();
  for (std::thread& t : readers) t.join();
  exchange_session_free(session);
  EXPECT_TRUE(more) << "the peer was asked for " << held_back
                    << " blocks while the store's commit waited";
  EXPECT_LE(held_back, 64u + EXCHANGE_PEER_ASKS_MAX + EXCHANGE_PEER_ASKS_READERS);
  EXPECT_EQ(stats_of(fetcher.engine).blocks_received, blocks.size());
}

// Messages are read whole however the stream cuts them: want lists that
// come a byte or a few at a time, the length prefix of the next one in the
// same piece as the end of the last, are each answered.
TEST(ExchangeEngine, MessagesCutAnywhereOnTheStreamAreReadWhole) {
  NET_TEST_IN_PRIVATE_NETNS();
  Node holder;
  Hostile asker;
  asker.mode = Mode::record;
  ASSERT_NO_FATAL_FAILURE(holder.start_engine());
  ASSERT_NO_FATAL_FAILURE(asker.serve());
  ASSERT_NO_FATAL_FAILURE(connect(asker, holder));
  // Each case on a stream of its own: two, as many as a peer may open.
  for (const std::size_t piece : {1, 7}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    std::vector<Block> blocks;
    std::vector<ExchangeWant> wants;
    for (int i = 0; i < 3; ++i) {
      blocks.push_back(held_block(&holder, 700));
      wants.push_back(ExchangeWant{blocks.back().cid, 1, 0});
    }
    ASSERT_NO_FATAL_FAILURE(send_wantlist(asker.host, holder.host, wants, 1, piece));
    for (const Block& b : blocks) {
      EXPECT_TRUE(eventually([&] { return asker.heard_of(b.cid).size() == 1; }, 3000));
    }
  }
  std::lock_guard<std::mutex> lock(asker.mu);
  EXPECT_EQ(asker.heard.size(), 6u);
  for (const Heard& h : asker.heard) EXPECT_EQ(h.type, EXCHANGE_BLOCK);
  EXPECT_EQ(stats_of(holder.engine).peers_cut, 0u);
}

// A block a reader waits for is asked at once, though the blocks read ahead
// take the peer's share, and the peer sends it before them.
TEST(ExchangeEngine, ABlockAReaderWaitsForComesBeforeTheBlocksReadAhead) {
  NET_TEST_IN_PRIVATE_NETNS();
  GatedPair pair;
  Node& holder = pair.holder;
  Node& fetcher = pair.fetcher;
  ASSERT_NO_FATAL_FAILURE(start_pair(&holder, &fetcher));
  const CidBinary root = import_file(&holder.table, 64 * 1024, 1024);
  // The leaves wait at the gate.
  pair.note_given(root);
  ExchangeSession* session = nullptr;
  ASSERT_EQ(exchange_session_new(fetcher.engine, &fetcher.table, 10000, 1, &session, nullptr), 1);
  OsError err{};
  ASSERT_EQ(exchange_fetch(session, &root, &err), 1) << err.message;
  // The leaves are read ahead: the holder's share of them is asked, and its
  // worker waits at the gate with one.
  const auto asked = [&] {
    std::vector<ExchangePeerStats> peers;
    stats_of(fetcher.engine, &peers);
    return peers.size() == 1 ? peers[0].asked : 0;
  };
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(pair.gate.mu);
    return pair.gate.waiting == 1 && asked() >= 4;
  }));
  const std::uint64_t share = asked();
  // The last leaf, drawn among the last to be asked ahead, is read now.
  const std::vector<CidBinary> leaves = links_of(&holder, root);
  ASSERT_EQ(leaves.size(), 64u);
  const CidBinary last = leaves.back();
  std::thread reader([&] {
    OsError read_err{};
    EXPECT_EQ(exchange_fetch(session, &last, &read_err), 1) << read_err.message;
  });
  // It is asked beyond the share; then time for its want to reach the holder.
  EXPECT_TRUE(eventually([&] { return asked() == share + 1; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pair.gate.release();
  reader.join();
  exchange_session_free(session);
  // The holder gave it right after the leaf it had in hand, not after the
  // leaves asked before it.
  std::lock_guard<std::mutex> lock(pair.mu);
  const auto at = std::find(pair.given.begin(), pair.given.end(), MemoryStore::key(&last));
  ASSERT_NE(at, pair.given.end());
  EXPECT_EQ(at - pair.given.begin(), 1) << "given as leaf " << (at - pair.given.begin()) << " of "
                                        << pair.given.size() << ", " << share << " asked before it";
}

// A reader goes on with a block once it is checked, while the store's
// commit of it still waits; settling the session waits for the commit.
TEST(ExchangeEngine, AReaderGetsABlockBeforeTheStoreCommitsIt) {
  NET_TEST_IN_PRIVATE_NETNS();
  GatedPair pair;
  Gate& here = pair.gate;
  Node& holder = pair.holder;
  Node& fetcher = pair.fetcher;
  ASSERT_NO_FATAL_FAILURE(start_pair(&holder, &fetcher));
  fetcher.table.commit = [](void* ctx, OsError* opt_error) {
    the_gate->pass();
    return MemoryStore::commit(ctx, opt_error);
  };
  const Block block = held_block(&holder, 70000);
  ExchangeSession* session = nullptr;
  ASSERT_EQ(exchange_session_new(fetcher.engine, &fetcher.table, 10000, 0, &session, nullptr), 1);
  // The fetcher's store does not show the block to the reader until the
  // commit: only the exchange can hand it over.
  fetcher.table.get = [](void* ctx, const CidBinary* cid, FilegraphBuffer* buf,
                         OsError* opt_error) {
    if (!the_gate->is_open()) {
      os_error_set(opt_error, ENOENT, "not committed yet");
      return 0;
    }
    return MemoryStore::get(ctx, cid, buf, opt_error);
  };
  std::atomic<bool> got{false};
  std::string bytes;
  std::thread reader([&] {
    const FilegraphStore* store = exchange_session_store(session);
    FilegraphBuffer buf{};
    OsError err{};
    EXPECT_EQ(store->get(store->ctx, &block.cid, &buf, &err), 1) << err.message;
    bytes.assign(reinterpret_cast<const char*>(buf.bytes), buf.sz);
    filegraph_buffer_free(&buf);
    got = true;
  });
  const bool before_commit = eventually([&] { return got.load(); }, 3000);
  // Settling the session waits for the commit.
  std::atomic<int> settled{-1};
  std::thread settler([&] { settled = exchange_session_settle(session, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int settled_while_waiting = settled.load();
  here.release();
  reader.join();
  settler.join();
  exchange_session_free(session);
  EXPECT_TRUE(before_commit) << "the reader waited for the store's commit";
  EXPECT_EQ(bytes, block.bytes);
  EXPECT_EQ(settled_while_waiting, -1) << "settled before the store committed the block";
  EXPECT_EQ(settled.load(), 1);
  EXPECT_TRUE(eventually([&] { return stats_of(fetcher.engine).blocks_received == 1; }));
}

// A lone reader's blocks read ahead come near their place in the file: the
// holder gives each within the horizon of where the file has it.
TEST(ExchangeEngine, BlocksReadAheadComeNearTheirPlaceInTheFile) {
  NET_TEST_IN_PRIVATE_NETNS();
  GatedPair pair;
  Node& holder = pair.holder;
  Node& fetcher = pair.fetcher;
  ASSERT_NO_FATAL_FAILURE(start_pair(&holder, &fetcher));
  // 170 leaves under the root: one level, so the links are the file's order.
  const CidBinary root = import_file(&holder.table, 170 * 1024, 1024);
  pair.gate.release();
  pair.note_given(root);
  ExchangeSession* session = nullptr;
  ASSERT_EQ(exchange_session_new(fetcher.engine, &fetcher.table, 10000, 1, &session, nullptr), 1);
  OsError err{};
  ASSERT_EQ(exchange_fetch(session, &root, &err), 1) << err.message;
  const std::size_t block_cnt = holder.mem.blocks.size();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(fetcher.mem.mutex);
    return fetcher.mem.blocks.size() == block_cnt;
  }));
  exchange_session_free(session);
  std::map<std::string, long> place;
  const std::vector<CidBinary> leaves = links_of(&holder, root);
  ASSERT_EQ(leaves.size(), 170u);
  for (std::size_t i = 0; i < leaves.size(); ++i)
    place[MemoryStore::key(&leaves[i])] = static_cast<long>(i);
  std::lock_guard<std::mutex> lock(pair.mu);
  long farthest = 0;
  long n = 0;
  for (const std::string& key : pair.given) {
    const auto it = place.find(key);
    if (it == place.end()) continue;
    farthest = std::max(farthest, std::labs(it->second - n));
    ++n;
  }
  EXPECT_EQ(n, 170);
  // The horizon (32 for one peer), and the blocks in flight beyond it.
  EXPECT_LE(farthest, 32 + static_cast<long>(EXCHANGE_PEER_ASKS_MAX))
      << "a leaf was given " << farthest << " places from its own";
}
