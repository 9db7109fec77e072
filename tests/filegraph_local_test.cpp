// The file graph over the real block store: imports and reads through its
// batches, pins as records beside the blocks, and garbage collection that
// keeps exactly the blocks some pin reaches.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "filegraph_memory_store.h"
#include "repo_fixture.h"
#include "zavu/filegraph/export.h"
#include "zavu/filegraph/importer.h"
#include "zavu/filegraph/local.h"
#include "zavu/filegraph/reader.h"
#include "zavu/repo/blockstore/blockstore.h"

namespace {

using Keys = std::set<std::string>;  // multihashes

// Reduces a CID to the key the block store files blocks under, so CIDs that differ only in version
// or codec give the same string. The bytes are copied, so the result does not depend on the
// lifetime of the CID.
std::string multihash_of(const CidBinary& cid) {
  CidBinaryParts parts{};
  EXPECT_EQ(cid_binary_parse(cid.bytes, cid.sz, &parts), 1);
  return {reinterpret_cast<const char*>(parts.multihash), parts.multihash_sz};
}

std::string text(const CidBinary& cid) { return cid_binary_text(&cid).text; }

// Gives each test an open block store in its own temporary directory, with the file graph store
// layered on top. The helpers use EXPECT rather than ASSERT where they return a value, because
// ASSERT needs a void function; a failed helper therefore still returns and the test goes on.
class FilegraphLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = tmp_ / "datastore";
    BlockStoreSettings settings{path.c_str(), 1, 0, 0};
    OsError err{};
    ASSERT_EQ(blockstore_open(&settings, &blocks_, &err), 1) << err.message;
    ASSERT_EQ(filegraph_local_init(&local_, blocks_, &err), 1) << err.message;
  }
  void TearDown() override {
    // The graph store was initialized over blocks_, so it is released before the block store
    // beneath it is closed.
    filegraph_local_free(&local_);
    blockstore_close(blocks_);
  }

  // Closes the store and opens a new empty one at tmp_/name.
  void fresh(const std::string& name) {
    // Only the store is replaced: files already written under tmp_ stay and can be imported again.
    // The name must be unused within the test, or the directory would not be empty.
    TearDown();
    const std::string path = tmp_ / name;
    BlockStoreSettings settings{path.c_str(), 1, 0, 0};
    OsError err{};
    ASSERT_EQ(blockstore_open(&settings, &blocks_, &err), 1) << err.message;
    ASSERT_EQ(filegraph_local_init(&local_, blocks_, &err), 1) << err.message;
  }

  // Imports `path` into the store, and into a memory store to learn which
  // blocks it is made of.
  CidBinary add(const std::string& path, Keys* opt_keys = nullptr) {
    FilegraphImportOptions o{};
    filegraph_import_options_default(&o);
    o.recursive = 1;
    // Small chunks turn small files into graphs of several blocks: 5000 bytes make five leaves
    // with a node above them.
    o.chunk_size = 1000;
    FilegraphImported out{};
    OsError err{};
    EXPECT_EQ(filegraph_import_path(&o, &local_.store, path.c_str(), nullptr, &out, &err), 1)
        << err.message;
    // The second import uses the same options and path, so it makes the same blocks. The memory
    // store starts empty, so its contents are exactly this import's blocks, whatever the real
    // store already held.
    if (opt_keys != nullptr) {
      MemoryStore mem;
      FilegraphStore store = mem.store();
      FilegraphImported again{};
      EXPECT_EQ(filegraph_import_path(&o, &store, path.c_str(), nullptr, &again, &err), 1);
      for (const auto& [cid_bytes, block] : mem.blocks) {
        CidBinary cid{};
        cid.sz = cid_bytes.size();
        // The map's key is the CID in binary form, so it is copied back into a CidBinary before
        // its multihash can be taken.
        cid_bytes.copy(reinterpret_cast<char*>(cid.bytes), cid.sz);
        opt_keys->insert(multihash_of(cid));
      }
    }
    return out.cid;
  }

  // Lists every block in the store by multihash. Tests compare this whole set, so both a lost
  // block and an unexpected extra one show up.
  Keys stored() {
    Keys keys;
    OsError err{};
    EXPECT_EQ(blockstore_iterate(
                  blocks_,
                  [](void* ctx, const unsigned char* key, std::size_t key_sz, std::uint64_t) {
                    static_cast<Keys*>(ctx)->emplace(reinterpret_cast<const char*>(key), key_sz);
                    return 1;
                  },
                  &keys, &err),
              1);
    return keys;
  }

  // Collects garbage; *opt_names receives the name of each removed block
  // by its multihash, *opt_counts the counts.
  Keys gc(std::map<std::string, std::string>* opt_names = nullptr,
          FilegraphGcCounts* opt_counts = nullptr) {
    std::map<std::string, std::string> names;
    OsError err{};
    FilegraphGcCounts counts{};
    EXPECT_EQ(filegraph_gc(
                  blocks_,
                  [](void* ctx, const CidBinary* name, std::uint64_t) {
                    auto* seen = static_cast<std::map<std::string, std::string>*>(ctx);
                    // A failed emplace would mean that a block was reported twice, which the map
                    // alone would hide. Together with the count check below, this ties the
                    // callback, the names and removed_cnt to the same set of blocks.
                    EXPECT_TRUE(seen->emplace(multihash_of(*name), text(*name)).second);
                    return 1;
                  },
                  &names, &counts, &err),
              1)
        << err.message;
    Keys removed;
    for (const auto& [key, name] : names) removed.insert(key);
    EXPECT_EQ(counts.removed_cnt, removed.size());
    if (opt_names != nullptr) *opt_names = names;
    if (opt_counts != nullptr) *opt_counts = counts;
    return removed;
  }

  // Renders each pin as its CID text and kind, such as "<cid> recursive". The order is whatever
  // the listing gives, so callers sort before comparing.
  std::vector<std::string> pins() {
    std::vector<std::string> out;
    OsError err{};
    EXPECT_EQ(filegraph_pin_list(
                  blocks_,
                  [](void* ctx, const CidBinary* cid, int kind) {
                    static_cast<std::vector<std::string>*>(ctx)->push_back(
                        text(*cid) + (kind == FILEGRAPH_PIN_RECURSIVE ? " recursive" : " direct"));
                    return 1;
                  },
                  &out, &err),
              1);
    return out;
  }

  TempDir tmp_;
  BlockStore* blocks_ = nullptr;
  // Holds the graph store's function table in local_.store, which the tests hand to imports, loads
  // and exports. It is valid only between filegraph_local_init and filegraph_local_free.
  FilegraphLocal local_{};
};

// Makes repeatable content with a period of 251 bytes, since 31 and 251 share no factor. As 1000 %
// 251 is 247, neighbouring 1000-byte chunks start at different phases, but chunk 251 equals chunk
// 0. Long files can thus hold equal chunks, which a set of multihashes counts once.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

TEST_F(FilegraphLocalTest, GcKeepsExactlyWhatPinsReach) {
  const std::string tree = tmp_ / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  ASSERT_TRUE(write_file(tree + "/shared", pattern(5000, 1)));
  ASSERT_TRUE(write_file(tree + "/own", pattern(300000, 2)));  // two levels of 1000-byte chunks
  ASSERT_TRUE(write_file(tmp_ / "other", pattern(7000, 3)));
  ASSERT_TRUE(
      write_file(tmp_ / "shared-copy", pattern(5000, 1)));  // the same blocks as tree/shared

  Keys tree_keys, other_keys, copy_keys;
  const CidBinary tree_cid = add(tree, &tree_keys);
  const CidBinary other_cid = add(tmp_ / "other", &other_keys);
  add(tmp_ / "shared-copy", &copy_keys);
  // A lone raw block, pinned directly.
  unsigned char mh[BLOCKSTORE_MULTIHASH_MAX];
  // Capacity on the way in, actual length on the way out, so it has to be set to the buffer's size
  // before the call.
  std::size_t mh_sz = sizeof mh;
  OsError err{};
  const unsigned char raw[] = "raw block";
  // sizeof includes the string's terminating zero, so the stored block is 10 bytes.
  ASSERT_EQ(blockstore_put(blocks_, raw, sizeof raw, 0x12, mh, &mh_sz, &err), 1);
  CidBinary raw_cid{};
  ASSERT_EQ(cid_binary_make(1, CID_RAW, mh, mh_sz, &raw_cid), 1);
  const std::string raw_key(reinterpret_cast<const char*>(mh), mh_sz);

  Keys all = tree_keys;
  all.insert(other_keys.begin(), other_keys.end());
  all.insert(copy_keys.begin(), copy_keys.end());
  all.insert(raw_key);
  // Checks the starting point before anything is pinned: the store holds the union of the separate
  // imports and nothing more. Without this, a later mismatch could come from the import rather
  // than from the collection.
  ASSERT_EQ(stored(), all);

  ASSERT_EQ(filegraph_pin_add(blocks_, &tree_cid, FILEGRAPH_PIN_RECURSIVE, &err), 1) << err.message;
  ASSERT_EQ(filegraph_pin_add(blocks_, &raw_cid, FILEGRAPH_PIN_DIRECT, &err), 1) << err.message;
  Keys kept = tree_keys;
  kept.insert(raw_key);
  Keys expected_removed;
  // The expected garbage is computed from the key sets instead of being listed by hand, so a block
  // shared between an unpinned file and the tree counts as kept.
  for (const std::string& k : all) {
    if (!kept.count(k)) expected_removed.insert(k);
  }
  EXPECT_EQ(gc(), expected_removed);
  EXPECT_EQ(stored(), kept);
  EXPECT_TRUE(gc().empty());  // a second collection finds nothing

  // What is pinned still reads back whole; the shared-copy root is gone but
  // its leaves, shared with the tree, stay.
  OsError read_err{};
  ASSERT_EQ(filegraph_export(&local_.store, &tree_cid, (tmp_ / "back").c_str(), &read_err), 1)
      << read_err.message;
  // This file has the deepest graph in the tree, so reading it back exercises the intermediate
  // nodes as well as the leaves.
  EXPECT_EQ(read_file(tmp_ / "back/own"), pattern(300000, 2));
  FilegraphLoaded loaded{};
  // The unpinned file's root was collected, so loading it must fail with an error that names the
  // missing CID.
  EXPECT_EQ(filegraph_load(&local_.store, &other_cid, &loaded, &read_err), 0);
  EXPECT_EQ(std::string(read_err.message),
            "block " + text(other_cid) + " is not in the local store");
  filegraph_loaded_free(&loaded);

  ASSERT_EQ(filegraph_pin_rm(blocks_, &tree_cid, &err), 1);
  // Unpinning removes only the record; the blocks go at the next collection. All tree keys are
  // expected here because the one remaining pin is a direct one on the raw block, which reaches
  // nothing else.
  EXPECT_EQ(gc(), tree_keys);
  EXPECT_EQ(stored(), Keys{raw_key});
  ASSERT_EQ(filegraph_pin_rm(blocks_, &raw_cid, &err), 1);
  EXPECT_EQ(gc(), Keys{raw_key});
  EXPECT_TRUE(stored().empty());
}

// A graph built block by block, with what the test knows of it: the links
// of each protobuf node, by multihash.
struct Graph {
  std::map<std::string, std::vector<CidBinary>> links;  // nodes only
  std::map<std::string, CidBinary> canonical;           // the CID each block was made under
};

// The CID of the same multihash under another version and codec.
CidBinary alias(const CidBinary& cid, int version, std::uint64_t codec) {
  const std::string mh = multihash_of(cid);
  CidBinary out{};
  EXPECT_EQ(cid_binary_make(version, codec, reinterpret_cast<const unsigned char*>(mh.data()),
                            mh.size(), &out),
            1);
  return out;
}

// The reference: every multihash that the pins keep, walked over the test's
// own record of the links. A link under the raw codec keeps its block's
// bytes and leads nowhere; one under the protobuf codec leads to the node's
// links.
void reference_walk(const Graph& g, const CidBinary& cid, std::set<std::string>* seen_cids,
                    Keys* kept) {
  const std::string bytes(reinterpret_cast<const char*>(cid.bytes), cid.sz);
  // Visits are remembered by full CID, not by multihash. If a raw alias of a node is met first,
  // its multihash is already kept but its links have not been followed; the protobuf CID must
  // still be walked. The same check stops shared subtrees from being walked again.
  if (!seen_cids->insert(bytes).second) return;
  const std::string mh = multihash_of(cid);
  kept->insert(mh);
  CidBinaryParts parts{};
  ASSERT_EQ(cid_binary_parse(cid.bytes, cid.sz, &parts), 1);
  if (parts.codec != CID_PROTOBUF) return;
  // at() throws if a protobuf CID has no recorded node, so a layout that forgets to record one
  // fails instead of quietly keeping too little.
  for (const CidBinary& link : g.links.at(mh)) reference_walk(g, link, seen_cids, kept);
}

struct Pin {
  CidBinary cid;
  int kind;
};

// Runs the collector over small graphs and compares it with an independent walk over the links the
// test recorded while building them. The layouts concentrate on cases where one block is reached
// in several ways: by pins of both kinds, through shared parents, or under different CIDs.
TEST_F(FilegraphLocalTest, GcKeepsWhatRecursivePinsReachAndDirectBlocks) {
  // Each layout builds its blocks into a fresh store and names its pins.
  struct Layout {
    const char* name;
    std::function<std::vector<Pin>(Graph&)> build;
  };
  // Goes into the content of each leaf and node so that no two blocks built here are equal. Equal
  // content would give equal multihashes and merge blocks that a layout means to keep apart.
  int salt = 0;
  // Captures this rather than the store pointer, so each call writes to whichever store fresh()
  // opened last.
  auto raw = [this, &salt](Graph& g) {
    const std::string bytes = "leaf " + std::to_string(++salt);
    unsigned char mh[BLOCKSTORE_MULTIHASH_MAX];
    std::size_t mh_sz = sizeof mh;
    OsError err{};
    EXPECT_EQ(blockstore_put(blocks_, reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size(), 0x12, mh, &mh_sz, &err),
              1);
    CidBinary cid{};
    EXPECT_EQ(cid_binary_make(1, CID_RAW, mh, mh_sz, &cid), 1);
    g.canonical[multihash_of(cid)] = cid;
    return cid;
  };
  auto node = [this, &salt](Graph& g, const std::vector<CidBinary>& to) {
    std::vector<FilegraphLink> links(to.size());
    const std::string name = "n";
    for (std::size_t i = 0; i < to.size(); ++i) {
      // The links only point at the CID bytes and the name; both "to" and "name" outlive the
      // encode call that reads them.
      links[i] = FilegraphLink{to[i].bytes, to[i].sz,
                               reinterpret_cast<const unsigned char*>(name.data()), name.size(), 1};
    }
    const std::string data = "node " + std::to_string(++salt);
    std::vector<unsigned char> block(filegraph_node_size(links.data(), links.size(), data.size()));
    std::size_t block_sz = 0;
    EXPECT_EQ(filegraph_node_encode(links.data(), links.size(),
                                    reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size(), block.data(), block.size(), &block_sz),
              FILEGRAPH_OK);
    unsigned char mh[BLOCKSTORE_MULTIHASH_MAX];
    std::size_t mh_sz = sizeof mh;
    OsError err{};
    EXPECT_EQ(blockstore_put(blocks_, block.data(), block_sz, 0x12, mh, &mh_sz, &err), 1);
    CidBinary cid{};
    EXPECT_EQ(cid_binary_make(0, CID_PROTOBUF, mh, mh_sz, &cid), 1);
    g.canonical[multihash_of(cid)] = cid;
    // Records the links as given, aliases included, so the reference walk sees the same version
    // and codec for each link as the encoded block holds.
    g.links[multihash_of(cid)] = to;
    return cid;
  };
  // A tree: root -> {a -> {two leaves}, b -> {two leaves}}, and a loose
  // file beside it.
  struct Tree {
    CidBinary root, a, b;
  };
  // Stores nine blocks: the root, two inner nodes and four leaves, then a loose node with one
  // leaf. The loose pair is not returned, so no layout can pin it, and it is garbage in each
  // layout that builds a tree.
  auto tree = [&](Graph& g) {
    Tree t{};
    t.a = node(g, {raw(g), raw(g)});
    t.b = node(g, {raw(g), raw(g)});
    t.root = node(g, {t.a, t.b});
    node(g, {raw(g)});
    return t;
  };
  constexpr int kR = FILEGRAPH_PIN_RECURSIVE, kD = FILEGRAPH_PIN_DIRECT;
  const Layout layouts[] = {
      {"no pins",
       [&](Graph& g) {
         tree(g);
         return std::vector<Pin>{};
       }},
      {"recursive over direct",
       [&](Graph& g) {
         const Tree t = tree(g);
         // The direct pins add nothing here: all seven tree blocks are kept through the root, so
         // only the loose pair goes and the count below direct pins is 0.
         return std::vector<Pin>{{t.root, kR}, {t.a, kD}, {t.b, kD}};
       }},
      {"direct over recursive",
       [&](Graph& g) {
         const Tree t = tree(g);
         // Keeps the root's own block, and a with its two leaves. Node b and its two leaves are
         // removed, and these three are what lies below the direct root.
         return std::vector<Pin>{{t.root, kD}, {t.a, kR}};
       }},
      {"direct root alone",
       [&](Graph& g) {
         // One block is kept. The other six of the tree are removed and counted as below the
         // direct pin; the loose pair is removed without being counted there.
         return std::vector<Pin>{{tree(g).root, kD}};
       }},
      {"a raw link to another pin's root",
       [&](Graph& g) {
         const Tree t = tree(g);
         const CidBinary hostile = node(g, {alias(t.root, 1, CID_RAW)});
         // The first pin reaches the root's block only as raw bytes. The second must still walk it
         // as a node, so a collector that marked it finished by multihash would lose the subtree.
         return std::vector<Pin>{{hostile, kR}, {t.root, kR}};
       }},
      {"raw alias walked first in one node",
       [&](Graph& g) {
         const Tree t = tree(g);
         // This layout and the next hold the same two links in opposite order. Whichever is walked
         // first, the protobuf link must lead on to the whole tree, so eight blocks stay both
         // times.
         return std::vector<Pin>{{node(g, {t.root, alias(t.root, 1, CID_RAW)}), kR}};
       }},
      {"raw alias walked last in one node",
       [&](Graph& g) {
         const Tree t = tree(g);
         return std::vector<Pin>{{node(g, {alias(t.root, 1, CID_RAW), t.root}), kR}};
       }},
      {"a raw alias keeps the bytes alone",
       [&](Graph& g) {
         const Tree t = tree(g);
         // Keeps two blocks, the new node and a. The leaves of a are removed although the block of
         // a stays, because a raw link is not followed.
         return std::vector<Pin>{{node(g, {alias(t.a, 1, CID_RAW)}), kR}};
       }},
      {"version 1 alias of a direct root",
       [&](Graph& g) {
         const Tree t = tree(g);
         // The direct pin alone would keep only the root's block, but the recursive pin reaches
         // that block as protobuf through its version 1 name, so the full tree stays and nothing
         // counts as below direct.
         return std::vector<Pin>{{t.root, kD}, {node(g, {alias(t.root, 1, CID_PROTOBUF)}), kR}};
       }},
      {"shared subtree, one root direct",
       [&](Graph& g) {
         const Tree t = tree(g);
         const CidBinary other = node(g, {t.b, raw(g)});
         // Of what the direct root links to, b is already kept by the recursive pin; only the
         // extra leaf is removed, giving a count of 1.
         return std::vector<Pin>{{t.root, kR}, {other, kD}};
       }},
      {"shared subtree under a direct root and a raw alias",
       [&](Graph& g) {
         const Tree t = tree(g);
         const CidBinary other = node(g, {t.b, raw(g)});
         // The block of b is kept as raw bytes, but its two leaves are not. With the extra leaf of
         // the direct root, that makes three blocks below a direct pin.
         return std::vector<Pin>{{other, kD}, {node(g, {alias(t.b, 1, CID_RAW)}), kR}};
       }},
      {"diamond with a direct pin at its foot",
       [&](Graph& g) {
         const CidBinary foot = node(g, {raw(g), raw(g)});
         const CidBinary left = node(g, {foot}), right = node(g, {foot, raw(g)});
         const CidBinary top = node(g, {left, right});
         // Everything is reachable from the top, so nothing is removed. The direct pin on the foot
         // must not stop the walk before the foot's two leaves.
         return std::vector<Pin>{{foot, kD}, {top, kR}};
       }},
      {"diamond pinned directly at its top",
       [&](Graph& g) {
         const CidBinary foot = node(g, {raw(g), raw(g)});
         const CidBinary left = node(g, {foot}), right = node(g, {foot, raw(g)});
         // Only left is removed: the direct pin keeps the top's own block, and right keeps the
         // foot and all the leaves. The count below direct is 1.
         return std::vector<Pin>{{node(g, {left, right}), kD}, {right, kR}};
       }},
  };
  int n = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Must come before build, which writes its blocks into the current store.
    fresh("layout-" + std::to_string(++n));
    Graph g;
    const std::vector<Pin> pinned = layout.build(g);
    OsError err{};
    for (const Pin& pin : pinned)
      ASSERT_EQ(filegraph_pin_add(blocks_, &pin.cid, pin.kind, &err), 1) << err.message;

    Keys kept;
    std::set<std::string> seen;
    for (const Pin& pin : pinned) {
      // All recursive pins share one seen set, so what an earlier pin has walked is not walked
      // again for a later one.
      if (pin.kind == kR) reference_walk(g, pin.cid, &seen, &kept);
    }
    // A direct pin adds its own block and nothing it links to. For recursive pins this inserts a
    // key that is already there.
    for (const Pin& pin : pinned) kept.insert(multihash_of(pin.cid));
    // Below direct roots: what their links reach that nothing keeps.
    Keys below;
    // Each direct root is walked as if it were recursive, and what the pins already keep is
    // dropped. As below is a set, a block under two direct roots counts once.
    for (const Pin& pin : pinned) {
      if (pin.kind != kD) continue;
      Keys reached;
      std::set<std::string> seen_below;
      reference_walk(g, pin.cid, &seen_below, &reached);
      for (const std::string& mh : reached) {
        if (!kept.count(mh)) below.insert(mh);
      }
    }
    // Blocks are compared by the CID each was made under, as texts.
    const auto named = [&g](const Keys& keys) {
      std::set<std::string> out;
      for (const std::string& mh : keys) out.insert(text(g.canonical.at(mh)));
      return out;
    };
    // Has to be worked out before gc runs, since it is derived from what the store holds at this
    // point.
    Keys removed;
    for (const std::string& mh : stored()) {
      if (!kept.count(mh)) removed.insert(mh);
    }
    std::map<std::string, std::string> names;
    FilegraphGcCounts counts{};
    EXPECT_EQ(named(gc(&names, &counts)), named(removed));
    EXPECT_EQ(named(stored()), named(kept));
    std::set<std::string> said;
    for (const auto& [mh, name] : names) said.insert(name);
    EXPECT_EQ(said, named(removed));  // each named by the CID it was made under
    EXPECT_EQ(counts.below_direct_cnt, below.size());
  }
}

// An import hashes its leaves on the pool and hands them to the store with
// their multihash: the store keeps exactly the blocks and CIDs that hashing
// every block on one thread gives, each readable, each matching its digest.
TEST_F(FilegraphLocalTest, HashedPutsStoreWhatOneThreadWould) {
  // Makes sure the hashed path exists, so that the test cannot pass merely because leaves went in
  // by the ordinary put.
  ASSERT_NE(local_.store.opt_put_hashed, nullptr);
  const std::string file = tmp_ / "file";
  ASSERT_TRUE(write_file(file, pattern(40 * 65536 + 123, 5)));
  for (const int raw_leaves : {0, 1}) {
    fresh("store" + std::to_string(raw_leaves));
    FilegraphImportOptions o{};
    filegraph_import_options_default(&o);
    o.raw_leaves = raw_leaves;
    // Pairs the two settings: version 0 CIDs with wrapped leaves, then version 1 CIDs with raw
    // leaves.
    o.cid_version = raw_leaves;
    o.chunk_size = 65536;  // large enough for the pool
    FilegraphImported got{};
    OsError err{};
    ASSERT_EQ(filegraph_import_path(&o, &local_.store, file.c_str(), nullptr, &got, &err), 1)
        << err.message;
    MemoryStore mem;
    const FilegraphStore one_thread = mem.store(false);
    FilegraphImported want{};
    ASSERT_EQ(filegraph_import_path(&o, &one_thread, file.c_str(), nullptr, &want, &err), 1);
    EXPECT_EQ(text(got.cid), text(want.cid));
    Keys keys;
    FilegraphBuffer buf{};
    for (const auto& [cid_bytes, block] : mem.blocks) {
      CidBinary cid{};
      cid.sz = cid_bytes.size();
      cid_bytes.copy(reinterpret_cast<char*>(cid.bytes), cid.sz);
      keys.insert(multihash_of(cid));
      EXPECT_EQ(local_.store.has(local_.store.ctx, &cid, &err), 1) << text(cid);
      // One buffer serves every read and is freed once after the loop.
      ASSERT_EQ(local_.store.get(local_.store.ctx, &cid, &buf, &err), 1) << err.message;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.bytes), buf.sz), block);
    }
    filegraph_buffer_free(&buf);
    EXPECT_EQ(stored(), keys);
    std::uint64_t checked = 0;
    // Starts at a failing value, so the check below passes only if verification really wrote a
    // zero.
    std::uint64_t bad = 1;
    ASSERT_EQ(blockstore_verify(blocks_, nullptr, nullptr, &checked, &bad, &err), 1);
    EXPECT_EQ(checked, keys.size());
    EXPECT_EQ(bad, 0u);
  }
  // A CID the multihash cannot make stores nothing.
  const unsigned char block[] = "x";
  // Imports into the last store opened, with add's smaller chunks, to get a well-formed multihash.
  // The snapshot is taken after it, so those new blocks are not mistaken for an effect of the
  // refused put.
  const std::string mh = multihash_of(add(tmp_ / "file"));
  const Keys before = stored();
  CidBinary cid{};
  OsError err{};
  // A version 0 CID can only stand for protobuf, so version 0 with the raw codec cannot be made
  // even though the multihash is well formed.
  EXPECT_EQ(local_.store.opt_put_hashed(local_.store.ctx, block, sizeof block,
                                        reinterpret_cast<const unsigned char*>(mh.data()),
                                        mh.size(), 0, CID_RAW, &cid, &err),
            0);
  EXPECT_EQ(err.errno_value, EINVAL);
  // Committing shows that the refused block was not left waiting in the batch, which the store's
  // contents alone would not reveal before the commit.
  ASSERT_EQ(local_.store.commit(local_.store.ctx, &err), 1);
  EXPECT_EQ(stored(), before);
}

TEST_F(FilegraphLocalTest, PinKinds) {
  ASSERT_TRUE(write_file(tmp_ / "a", "a\n"));
  ASSERT_TRUE(write_file(tmp_ / "b", "b\n"));
  const CidBinary a = add(tmp_ / "a"), b = add(tmp_ / "b");
  OsError err{};
  ASSERT_EQ(filegraph_pin_add(blocks_, &a, FILEGRAPH_PIN_DIRECT, &err), 1);
  ASSERT_EQ(filegraph_pin_add(blocks_, &b, FILEGRAPH_PIN_RECURSIVE, &err), 1);
  // Recursive replaces direct; direct does not weaken recursive.
  ASSERT_EQ(filegraph_pin_add(blocks_, &a, FILEGRAPH_PIN_RECURSIVE, &err), 1);
  ASSERT_EQ(filegraph_pin_add(blocks_, &b, FILEGRAPH_PIN_DIRECT, &err), 1);
  std::vector<std::string> expected = {text(a) + " recursive", text(b) + " recursive"};
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got = pins();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);

  // An import's root is pinned recursively with no walk below it: a direct
  // pin becomes recursive, a recursive one stays.
  ASSERT_TRUE(write_file(tmp_ / "c", "c\n"));
  const CidBinary c = add(tmp_ / "c");
  ASSERT_EQ(filegraph_pin_add(blocks_, &c, FILEGRAPH_PIN_DIRECT, &err), 1);
  ASSERT_EQ(filegraph_pin_add_imported(blocks_, &c, &err), 1) << err.message;
  ASSERT_EQ(filegraph_pin_add_imported(blocks_, &b, &err), 1) << err.message;
  // The two start from different kinds, c direct and b recursive, and must end up the same.
  for (const CidBinary& cid : {b, c}) {
    int kind = 0;
    ASSERT_EQ(filegraph_pin_get(blocks_, &cid, &kind, &err), 1) << err.message;
    EXPECT_EQ(kind, FILEGRAPH_PIN_RECURSIVE) << text(cid);
  }

  ASSERT_EQ(filegraph_pin_rm(blocks_, &a, &err), 1);
  // Removing a missing pin is an error rather than a silent success, and the message names the
  // CID.
  EXPECT_EQ(filegraph_pin_rm(blocks_, &a, &err), 0);
  EXPECT_EQ(err.errno_value, ENOENT);
  EXPECT_EQ(std::string(err.message), text(a) + " is not pinned");
}

// A pin record whose value is neither kind is damaged: reading it is an
// error naming the CID, never taken for a direct pin.
TEST_F(FilegraphLocalTest, ADamagedPinRecordIsRefused) {
  ASSERT_TRUE(write_file(tmp_ / "a", "a\n"));
  const CidBinary a = add(tmp_ / "a");
  // Near misses of the two valid words: wrong case, too long, cut short. The explicit length of 7
  // keeps the zero byte, so a comparison that stopped at the first zero would wrongly take that
  // value for "direct".
  const std::string damaged[] = {
      "", "Direct", "directly", "recursiv", std::string("direct\0", 7), "\x01"};
  for (const std::string& value : damaged) {
    OsError err{};
    ASSERT_EQ(blockstore_record_put(blocks_, FILEGRAPH_PIN_PREFIX, a.bytes, a.sz,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    value.size(), &err),
              1)
        << err.message;
    // 99 is neither 0 nor a valid kind, so finding it unchanged shows that a failed read leaves
    // the output alone.
    int kind = 99;
    EXPECT_EQ(filegraph_pin_get(blocks_, &a, &kind, &err), 0) << "value \"" << value << '"';
    EXPECT_EQ(kind, 99);
    EXPECT_EQ(err.errno_value, EBADMSG);
    EXPECT_EQ(std::string(err.message),
              "the pin record of " + text(a) + " is damaged: neither recursive nor direct");
    err = OsError{};
    // Adding a pin does not overwrite the damaged record either; it fails with the same error
    // code.
    EXPECT_EQ(filegraph_pin_add(blocks_, &a, FILEGRAPH_PIN_DIRECT, &err), 0);
    EXPECT_EQ(err.errno_value, EBADMSG);
  }
  // Removing the record repairs it.
  OsError err{};
  ASSERT_EQ(filegraph_pin_rm(blocks_, &a, &err), 1) << err.message;
  int kind = 99;
  ASSERT_EQ(filegraph_pin_get(blocks_, &a, &kind, &err), 1) << err.message;
  // An absent pin is a successful answer with kind 0, unlike a damaged record, which makes the
  // call fail.
  EXPECT_EQ(kind, 0);
}

TEST_F(FilegraphLocalTest, MissingBlocksArePinnedNeverAndStopAGc) {
  const std::string tree = tmp_ / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  ASSERT_TRUE(write_file(tree + "/f", pattern(3000, 4)));
  ASSERT_TRUE(write_file(tmp_ / "loose", "loose\n"));
  const CidBinary tree_cid = add(tree);
  add(tmp_ / "loose");
  OsError err{};
  ASSERT_EQ(filegraph_pin_add(blocks_, &tree_cid, FILEGRAPH_PIN_RECURSIVE, &err), 1);

  // Remove the file's root from under the pin.
  CidBinary f{};
  // The file's CID has to be resolved through the tree while its block still exists; only then can
  // the block be deleted by its multihash.
  ASSERT_EQ(filegraph_resolve(&local_.store, &tree_cid, "f", 1, &f, &err), 1);
  const std::string f_key = multihash_of(f);
  ASSERT_EQ(blockstore_delete(blocks_, reinterpret_cast<const unsigned char*>(f_key.data()),
                              f_key.size(), &err),
            1);
  const Keys before = stored();
  // Filled with 99 so that the later check can tell an untouched struct from one that was reset to
  // zero.
  FilegraphGcCounts counts{99, 99, 99};
  EXPECT_EQ(filegraph_gc(blocks_, nullptr, nullptr, &counts, &err), 0);
  EXPECT_EQ(std::string(err.message),
            "nothing was removed: a pinned graph cannot be walked: block " + text(f) +
                " is not in the local store");
  EXPECT_EQ(counts.removed_cnt, 99u);
  // The loose file is unpinned and would be garbage, yet it stays too: the missing block stops the
  // collection before any removal, not halfway through.
  EXPECT_EQ(stored(), before);

  ASSERT_EQ(filegraph_pin_rm(blocks_, &tree_cid, &err), 1);
  EXPECT_EQ(filegraph_pin_add(blocks_, &tree_cid, FILEGRAPH_PIN_RECURSIVE, &err), 0);
  EXPECT_EQ(std::string(err.message),
            "cannot pin " + text(tree_cid) + ": block " + text(f) + " is not in the local store");
  // The refused recursive pin leaves no record behind, so a later collection is not blocked by it.
  EXPECT_TRUE(pins().empty());
  // A direct pin needs only its own block.
  EXPECT_EQ(filegraph_pin_add(blocks_, &tree_cid, FILEGRAPH_PIN_DIRECT, &err), 1) << err.message;
}

}  // namespace
