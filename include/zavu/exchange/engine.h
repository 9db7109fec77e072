#pragma once

// The block exchange over a host's connections (zavu/net/host.h): the node
// answers its peers' wants from its own store, and fetches the blocks it
// lacks from them (docs/protocol.md, section 11).
//
// Serving: each peer's wants are kept (at most EXCHANGE_PEER_WANTS_MAX; a
// peer that sends more is disconnected) and answered in turn, one want of
// each peer with wants at a time, by a few worker threads: a block the store
// holds goes out as BLOCK, HAVE answers "only tell me", DONT_HAVE goes where
// it was asked for. A want of a block the store lacks is kept waiting
// (bounded) and answered again once the block arrives from a peer: HAVE, or
// the block to a peer that waits for it silently. No block is ever sent that
// was not wanted.
//
// Fetching: a session fetches the blocks of one graph. A block it lacks is
// first asked of every connected peer with "only tell me" (unless a peer of
// the session already had a block of it); the peers that have it are the
// session's providers. Every block of the next levels is asked "only tell
// me" of every connected peer once, so that peers that have it, or get it
// later, say so; it is then wanted of the peer expected to send it first
// (the fewest wants outstanding for its measured rate) among those that
// said they have it, else among the providers. A want that a provider leaves
// unanswered for EXCHANGE_RETRY_MS goes to another. Every block received is hashed and compared
// with its CID before it is stored: a peer that sends a wrong block is disconnected and its block
// dropped; a block nobody asked for is dropped and counted. Fetched blocks go into the store given
// at the start, unpinned.
//
// Calls return 1 on success and 0 on failure with the reason in *opt_error
// (may be null); none may be made from a host callback. Events (peers
// disconnected for what they sent) go to the log callback, one line each;
// the library prints nothing. Arrays handed out come from malloc.

#include <cstddef>
#include <cstdint>

#include "zavu/cid/cid_binary.h"
#include "zavu/filegraph/store.h"
#include "zavu/net/host.h"
#include "zavu/os/error.h"

// EXCHANGE_PEER_WANTS_MAX is the most wants a node keeps of one peer (and,
// apart from them, the most it keeps waiting for blocks it lacks);
// EXCHANGE_PEER_ASKS_MAX the most blocks it asks of one peer at a time (fewer
// of a slow one), and up to EXCHANGE_PEER_ASKS_READERS more that readers wait
// for (asked at once, not after the blocks read ahead); EXCHANGE_ASKS_MAX of
// all peers together: what bounds the bytes in flight towards it (each block
// at most 1 MiB). A block is asked until it arrives; blocks that arrived and
// wait to be checked and stored are bounded apart (64 MiB: no block is asked
// for beyond it).
inline constexpr std::size_t EXCHANGE_PEER_WANTS_MAX = 1024;
inline constexpr unsigned EXCHANGE_PEER_ASKS_MAX = 32;
inline constexpr unsigned EXCHANGE_PEER_ASKS_READERS = 8;
inline constexpr unsigned EXCHANGE_ASKS_MAX = 256;
// EXCHANGE_RETRY_MS: a block asked of a peer and not received this long
// after is asked of another.
inline constexpr unsigned EXCHANGE_RETRY_MS = 5000;
// EXCHANGE_SEND_STALL_MS: a peer that takes no bytes from this node for this
// long while it has a block to send is cut off.
inline constexpr unsigned EXCHANGE_SEND_STALL_MS = 30000;
// EXCHANGE_SOURCES_MAX: the latest blocks received whose sender a node
// remembers (exchange_block_source): 1 GiB of 256 KiB blocks.
inline constexpr std::size_t EXCHANGE_SOURCES_MAX = 4096;
// EXCHANGE_FETCH_TIMEOUT_MS_DEFAULT: how long a fetch waits for a block no
// peer has (Exchange.FetchTimeout).
inline constexpr unsigned EXCHANGE_FETCH_TIMEOUT_MS_DEFAULT = 60000;

struct ExchangeOptions {
  NetHost* host;                // started; outlives the engine
  const FilegraphStore* store;  // answers wants; fetched blocks are put and committed here
  unsigned retry_ms;            // 0: EXCHANGE_RETRY_MS
  unsigned stall_ms;            // 0: EXCHANGE_SEND_STALL_MS
  unsigned workers;             // threads answering wants; 0: 4
  void (*opt_log)(void* ctx, const char* line);
  void* opt_log_ctx;
};

struct ExchangeEngine;
struct ExchangeSession;

// exchange_start serves EXCHANGE_PROTOCOL on the host and starts the
// engine's threads. The store's get and has may be called from several
// threads at once; put and commit from one. Returns 1 with *engine set; 0
// with *engine null (the protocol already served, no thread).
[[nodiscard]] int exchange_start(const ExchangeOptions* options, ExchangeEngine** engine,
                                 OsError* opt_error);

// exchange_stop stops the engine's threads and fails every fetch still
// waiting (ECANCELED); the host's callbacks still reach the engine, which
// answers nothing more. Then stop the host (net_host_stop), then release the
// engine with exchange_free. A null engine is allowed in both.
void exchange_stop(ExchangeEngine* engine);
void exchange_free(ExchangeEngine* engine);

// exchange_session_new starts a session that fetches into the engine's
// store, each block waiting at most timeout_ms (0: the default) for a peer
// that has it. With `prefetch`, the links of every protobuf node it fetches
// are wanted at once, so that a reader walking a graph finds the next
// blocks arriving (a range read leaves it off: only its blocks are
// fetched). `local` is the store the session's store reads first; it must
// outlive the session. Returns 1 with *session set; 0 (ENOMEM).
[[nodiscard]] int exchange_session_new(ExchangeEngine* engine, const FilegraphStore* local,
                                       unsigned timeout_ms, int prefetch, ExchangeSession** session,
                                       OsError* opt_error);

// exchange_session_store is the session's store for the file graph: get
// reads `local`, and on a missing block, when a peer is connected, fetches
// it and hands it over as soon as it is checked against its CID, before the
// engine's store has committed it (with no peer, `local`'s answer stands);
// has, put and commit are `local`'s. The table belongs to the session.
const FilegraphStore* exchange_session_store(ExchangeSession* session);

// exchange_session_prefetch turns the session's prefetch (above) on or off
// for the blocks it receives from now on; the providers it found stay.
void exchange_session_prefetch(ExchangeSession* session, int prefetch);

// exchange_session_ahead asks for the cnt blocks at `cids`, in that order,
// ahead of the reads that will need them (a file's next blocks), without
// waiting for them; the store's blocks are skipped, and those still to come
// are no longer wanted once the session ends. With `prefetch`, the links of
// those that are protobuf nodes are wanted in turn.
void exchange_session_ahead(ExchangeSession* session, const CidBinary* cids, std::size_t cnt);

// exchange_session_settle waits until every block the session's store
// handed over is in the engine's store. Returns 1; 0 with the reason of the
// first that could not be stored (the store's, or ECANCELED when the engine
// stops).
[[nodiscard]] int exchange_session_settle(ExchangeSession* session, OsError* opt_error);

// exchange_fetch makes the block *cid present in the engine's store,
// fetching it when it is not. Returns 1; 0 with
// "<cid>: not found on any of N connected peers" (ETIMEDOUT) after the
// session's timeout, ECANCELED when the engine stops, or the store's reason.
[[nodiscard]] int exchange_fetch(ExchangeSession* session, const CidBinary* cid,
                                 OsError* opt_error);

// exchange_session_free settles the session (exchange_session_settle) and
// ends it: its blocks not yet received are no longer wanted. A null session
// is allowed.
void exchange_session_free(ExchangeSession* session);

// Counters of one peer since it was first seen on this connection.
struct ExchangePeerStats {
  char peer_id[REPO_CONFIG_PEER_ID_SIZE];
  std::uint64_t wants_kept;  // its wants this node holds now
  std::uint64_t asked;       // blocks this node asked of it and awaits
  std::uint64_t blocks_sent;
  std::uint64_t bytes_sent;       // block bytes
  std::uint64_t blocks_received;  // wanted, checked and stored
  std::uint64_t bytes_received;
  std::uint64_t duplicates;  // blocks received that were already here or came from another
  std::uint64_t unasked;     // blocks nobody asked of it: dropped
  std::uint64_t wrong;       // blocks that did not match their CID: dropped, peer cut off
};

struct ExchangeStats {
  std::uint64_t wants_outstanding;  // blocks this node wants and has not received
  std::uint64_t blocks_received;    // from peers, checked and stored
  std::uint64_t bytes_received;
  std::uint64_t blocks_sent;
  std::uint64_t bytes_sent;
  std::uint64_t duplicates;
  std::uint64_t unasked;
  std::uint64_t wrong;
  std::uint64_t peers_cut;       // disconnected for a wrong block, a flood or a stall
  std::uint64_t fetch_timeouts;  // fetches that found no peer with the block
};

// exchange_stats fills *stats and sets *opt_peers (may be null) to a malloc'd
// array of *opt_peer_cnt peers' counters (null when there are none). Returns
// 1; 0 with the outputs untouched when the array cannot be allocated.
[[nodiscard]] int exchange_stats(ExchangeEngine* engine, ExchangeStats* stats,
                                 ExchangePeerStats** opt_peers, std::size_t* opt_peer_cnt,
                                 OsError* opt_error);

// exchange_block_source copies into peer_id the id of the peer that sent the
// block *cid (any CID of the same multihash) when it is among the latest
// EXCHANGE_SOURCES_MAX blocks this engine received, checked and stored.
// Returns 1 then; 0 when it is not (a block added here, received before the
// engine started or too long ago), with peer_id untouched.
[[nodiscard]] int exchange_block_source(ExchangeEngine* engine, const CidBinary* cid,
                                        char peer_id[REPO_CONFIG_PEER_ID_SIZE]);
