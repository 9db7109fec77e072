#pragma once

// The bootstrap peers: the peers a node contacts first, as address records.
//
// Operations return 1 on success and 0 on failure. The BootstrapPeers record
// belongs to the caller; repo_config_bootstrap_peers_retrieve allocates the
// array and its records, repo_config_bootstrap_peers_free releases them.

#include "zavu/thirdparty/zavuaddr/zavu_addr.h"

// REPO_CONFIG_BOOTSTRAP_PEER_COUNT is the number of default bootstrap peers.
inline constexpr int REPO_CONFIG_BOOTSTRAP_PEER_COUNT = 9;

// REPO_CONFIG_BOOTSTRAP_PEERS holds the default bootstrap addresses, in order.
// The hosts are in the documentation ranges of RFC 5737, so that no real host
// is named. Each peer id is the Base58 text of a SHA2-256 multihash (0x12
// 0x20 and the digest) of the text "zavu bootstrap peer N", N = 1 to 9, made
// with:
//   python3 -c "import
//   hashlib;A='123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';b=lambda
//   n:b(n//58)+A[n%58] if n else '';[print(b(int.from_bytes(b'\x12\x20'+hashlib.sha256(b'zavu
//   bootstrap peer %d'%i).digest(),'big'))) for i in range(1,10)]"
inline constexpr const char* REPO_CONFIG_BOOTSTRAP_PEERS[REPO_CONFIG_BOOTSTRAP_PEER_COUNT] = {
    "/ip4/192.0.2.10/tcp/4001/zavu/QmbZYMdjuV8BTe5s5NVY4cxFGH9o7sZqLzNdMEetYkMkrn",
    "/ip4/192.0.2.20/tcp/4001/zavu/QmbzygPjzcffFPAmd2xFBpLzjUGQ4x2S8DU275D1Nf5N6w",
    "/ip4/192.0.2.30/tcp/4001/zavu/QmXRvWRMiWNKwt2fr1k1aHTbzECuMy62bwhVaqK7y3uMrx",
    "/ip4/198.51.100.10/tcp/4001/zavu/QmUX2bz3o27iZt2fdmdv56XgqaLTuh7KpC44NUN1LQj8nK",
    "/ip4/198.51.100.20/tcp/4001/zavu/QmdX1sQaLuyTk5W4DEJtShiUV9LqfgdEKnfVVfQ5PS8iAG",
    "/ip4/198.51.100.30/tcp/4001/zavu/QmcFoMpG91noBouM2y2mBJhvevigoLwAXKfw9FY9juGngX",
    "/ip4/203.0.113.10/tcp/4001/zavu/QmfGDGyLB5Lu8vaHYjYXGvHobuzY2YwBS8wMPNPEfx6pnT",
    "/ip4/203.0.113.20/tcp/4001/zavu/QmS1MUeLYpVHYEQVBHJJbEUSND1E9zEJMjXdrGpNbPEHHs",
    "/ip4/203.0.113.30/tcp/4001/zavu/QmYxuYohPLyfTRWfBoFZoUAgXXyrZSn5cf6cNW1sYnhtZE",
};

struct BootstrapPeers {
  int num_peers;     // entries in peers
  ZAVUAddr** peers;  // malloc'd array of malloc'd records, owned by the list
};

// repo_config_bootstrap_peers_retrieve fills *list with one record for each
// of REPO_CONFIG_BOOTSTRAP_PEERS, in order. What the list held before is
// neither read nor released. Returns 1, or 0 when an allocation fails: then
// the slots not filled are null, or, when the array itself could not be
// allocated, peers is null and num_peers 0, so that
// repo_config_bootstrap_peers_init fills *list with one record for each of
// the `count` texts at `addresses`, in order, as
// repo_config_bootstrap_peers_retrieve does for the defaults (same results
// and failure rules); a count of 0 gives an empty list. A negative count
// returns 0 with peers null and num_peers 0.
int repo_config_bootstrap_peers_init(BootstrapPeers* list, const char* const* addresses, int count);

// repo_config_bootstrap_peers_free releases exactly what was made.
int repo_config_bootstrap_peers_retrieve(BootstrapPeers* list);

// repo_config_bootstrap_peers_free releases every non-null record among the
// first num_peers entries, then the array, and sets peers to null and
// num_peers to 0; safe on a zeroed list. Returns 1.
int repo_config_bootstrap_peers_free(BootstrapPeers* list);
