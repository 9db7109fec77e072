// The reader over crafted graphs: what a parent claims about its children
// is checked as each child is fetched, paths resolve through directories
// only, and every refusal names the block and the reason. The memory store
// here does not hash: blocks are stored under made-up CIDs, so that graphs no
// honest importer makes (cycles, forged sizes) can be built.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filegraph_memory_store.h"
#include "zavu/filegraph/reader.h"

namespace {

std::string text(const CidBinary& cid) { return cid_binary_text(&cid).text; }

// Reads the whole file; returns the bytes, or "error: <message>".
std::string read_file_at(MemoryStore* mem, const CidBinary& cid) {
  // The default arguments leave the store's size and send entries null, so the store offers the
  // reader get as its way to a block's bytes.
  FilegraphStore store = mem->store();
  FilegraphFileReader reader{};
  OsError err{};
  std::string out;
  // A failed open is still followed by filegraph_file_free, as is a failed read further down: the
  // reader is freed exactly once on each path out of here.
  if (filegraph_file_open(&reader, &store, &cid, &err) == 0) {
    filegraph_file_free(&reader);
    return std::string("error: ") + err.message;
  }
  for (;;) {
    const unsigned char* data = nullptr;
    std::size_t sz = 0;
    if (filegraph_file_next(&reader, &data, &sz, &err) == 0) {
      // Assigning, not appending, drops the bytes read so far. A file that fails at its second
      // part therefore gives the bare error text, which the tests can compare whole.
      out = std::string("error: ") + err.message;
      break;
    }
    // A call that succeeds with zero bytes marks the end of the file; failure is the zero return
    // value handled above.
    if (sz == 0) break;
    out.append(reinterpret_cast<const char*>(data), sz);
  }
  filegraph_file_free(&reader);
  return out;
}

TEST(FilegraphReader, ReadsAHandMadeFile) {
  MemoryStore mem;
  const CidBinary a = fake_cid(1), b = fake_cid(2), root = fake_cid(3);
  // A leaf has no links, so the size of its block is also the total size its parent must give as
  // the link's Tsize.
  const std::size_t a_sz = put_node(&mem, a, FILEGRAPH_TYPE_FILE, {}, "abc");
  const std::size_t b_sz = put_node(&mem, b, FILEGRAPH_TYPE_FILE, {}, "de");
  // A parent holding bytes of its own before its children's.
  put_node(&mem, root, FILEGRAPH_TYPE_FILE, {{a, "", a_sz, 3}, {b, "", b_sz, 2}}, "0");
  // put_node adds up the root's filesize as 1 + 3 + 2 = 6: its own byte, then the claimed sizes of
  // the two children.
  EXPECT_EQ(read_file_at(&mem, root), "0abcde");
  // Seeking into a parent's own bytes, and into each child.
  FilegraphStore store = mem.store();
  // Offset 0 falls on the root's own byte, 1 to 3 in the first child, 4 and 5 in the second.
  // Offset 6 is the end of the file: the seek must succeed there and the read give nothing,
  // matching substr(6), which is empty.
  for (std::uint64_t offset = 0; offset <= 6; ++offset) {
    FilegraphFileReader reader{};
    OsError err{};
    ASSERT_EQ(filegraph_file_open(&reader, &store, &root, &err), 1);
    ASSERT_EQ(filegraph_file_seek(&reader, offset, &err), 1) << err.message;
    std::string rest;
    const unsigned char* data = nullptr;
    std::size_t sz = 0;
    // The loop also ends on a failed read, which then shows below as a rest that is too short.
    while (filegraph_file_next(&reader, &data, &sz, &err) == 1 && sz > 0) {
      rest.append(reinterpret_cast<const char*>(data), sz);
    }
    EXPECT_EQ(rest, std::string("0abcde").substr(offset));
    filegraph_file_free(&reader);
  }
}

TEST(FilegraphReader, OpensOverAnAlreadyLoadedRoot) {
  MemoryStore mem;
  const CidBinary a = fake_cid(1), root = fake_cid(2), dir = fake_cid(3);
  const std::size_t a_sz = put_node(&mem, a, FILEGRAPH_TYPE_FILE, {}, "abc");
  put_node(&mem, root, FILEGRAPH_TYPE_FILE, {{a, "", a_sz, 3}}, "0");
  put_node(&mem, dir, FILEGRAPH_TYPE_DIRECTORY, {});
  FilegraphStore store = mem.store();
  FilegraphLoaded loaded{};
  OsError err{};
  ASSERT_EQ(filegraph_load(&store, &root, &loaded, &err), 1) << err.message;
  // Loading the root has already counted one get. Starting again from zero makes the later count
  // cover the reader's own fetches alone.
  mem.gets = 0;
  FilegraphFileReader reader{};
  ASSERT_EQ(filegraph_file_open_loaded(&reader, &store, &loaded, &err), 1) << err.message;
  EXPECT_EQ(loaded.buf.bytes, nullptr);  // the reader holds the block now
  EXPECT_EQ(cid_binary_equal(&reader.levels[0].loaded.cid, &root), 1);
  std::string got;
  const unsigned char* data = nullptr;
  std::size_t sz = 0;
  while (filegraph_file_next(&reader, &data, &sz, &err) == 1 && sz > 0) {
    got.append(reinterpret_cast<const char*>(data), sz);
  }
  EXPECT_EQ(got, "0abc");
  EXPECT_EQ(mem.gets, 1);  // the child only: the root was not fetched again
  filegraph_file_free(&reader);
  // The reader took the block, so this frees an emptied record, which is then used again for the
  // directory.
  filegraph_loaded_free(&loaded);

  // A directory is refused as filegraph_file_open refuses it, and the block
  // is the reader's all the same.
  ASSERT_EQ(filegraph_load(&store, &dir, &loaded, &err), 1) << err.message;
  FilegraphFileReader dir_reader{};
  EXPECT_EQ(filegraph_file_open_loaded(&dir_reader, &store, &loaded, &err), 0);
  EXPECT_EQ(err.errno_value, EISDIR);
  EXPECT_EQ(loaded.buf.bytes, nullptr);
  // The refused open took the block over as well, so this reader has to be freed even though it
  // never opened.
  filegraph_file_free(&dir_reader);
}

TEST(FilegraphReader, RefusesWhatParentsClaimFalsely) {
  const CidBinary leaf = fake_cid(1), mid = fake_cid(2), root = fake_cid(3);
  const CidBinary dir = fake_cid(4), missing = fake_cid(9);
  const std::string leaf_text = text(leaf), root_text = text(root), mid_text = text(mid);

  struct Case {
    const char* why;
    // The builders are lambdas without captures, as a plain function pointer requires, so the CIDs
    // come in as arguments: leaf, mid, root, dir, missing. Each builder names the ones it uses.
    void (*build)(MemoryStore*, const CidBinary&, const CidBinary&, const CidBinary&,
                  const CidBinary&, const CidBinary&);
    std::string message;
  };
  const Case cases[] = {
      {"a blocksizes entry larger than the child",
       [](MemoryStore* m, const CidBinary& l, const CidBinary&, const CidBinary& r,
          const CidBinary&, const CidBinary&) {
         // The leaf holds 3 bytes and the first link claims 4. The Tsize is right and the root's
         // filesize, 4 + 3 = 7, agrees with its own blocksizes, so the claim about the part is the
         // one thing left to refuse.
         const std::size_t sz = put_node(m, l, FILEGRAPH_TYPE_FILE, {}, "abc");
         put_node(m, r, FILEGRAPH_TYPE_FILE, {{l, "", sz, 4}, {l, "", sz, 3}});
       },
       "block " + leaf_text + " is malformed: a part's size differs from what its parent claims"},
      {"a Tsize that is not the child's",
       [](MemoryStore* m, const CidBinary& l, const CidBinary&, const CidBinary& r,
          const CidBinary&, const CidBinary&) {
         // Here the blocksize, 3, is true and the Tsize is one too many, so the refusal must come
         // from the Tsize check.
         const std::size_t sz = put_node(m, l, FILEGRAPH_TYPE_FILE, {}, "abc");
         put_node(m, r, FILEGRAPH_TYPE_FILE, {{l, "", sz + 1, 3}});
       },
       "block " + leaf_text + " is malformed: a link's total size differs from its child's"},
      {"a cycle: a node that is its own child",
       [](MemoryStore* m, const CidBinary&, const CidBinary&, const CidBinary& r, const CidBinary&,
          const CidBinary&) {
         // A node's total size is its own block plus the Tsizes of its links. A node that links to
         // itself with Tsize 100 totals more than 100, so the claim fails when the child is
         // fetched, before the depth limit could matter.
         put_node(m, r, FILEGRAPH_TYPE_FILE, {{r, "", 100, 5}});
       },
       "block " + root_text + " is malformed: a link's total size differs from its child's"},
      {"a file part that is a directory",
       [](MemoryStore* m, const CidBinary&, const CidBinary&, const CidBinary& r,
          const CidBinary& d, const CidBinary&) {
         // The Tsize is the directory's true size, which leaves its type as the reason for the
         // refusal.
         const std::size_t sz = put_node(m, d, FILEGRAPH_TYPE_DIRECTORY, {});
         put_node(m, r, FILEGRAPH_TYPE_FILE, {{d, "", sz, 1}});
       },
       "block " + text(fake_cid(4)) +
           " is malformed: a file links to something that is not part of a file"},
      {"a missing part",
       [](MemoryStore* m, const CidBinary&, const CidBinary&, const CidBinary& r, const CidBinary&,
          const CidBinary& x) {
         // Nothing is stored under this CID, so the root decodes well and the failure comes with
         // the fetch of its part.
         put_node(m, r, FILEGRAPH_TYPE_FILE, {{x, "", 10, 1}});
       },
       "block " + text(fake_cid(9)) + " is not in the local store"},
      {"a bad block below",
       [](MemoryStore* m, const CidBinary&, const CidBinary& mi, const CidBinary& r,
          const CidBinary&, const CidBinary&) {
         // Written straight into the map, since put_node encodes whole nodes. The block announces
         // a field of 5 bytes and ends there; the Tsize of 2 below matches its length.
         m->blocks[MemoryStore::key(&mi)] = std::string("\x0a\x05", 2);
         put_node(m, r, FILEGRAPH_TYPE_FILE, {{mi, "", 2, 1}});
       },
       "block " + mid_text + " is malformed: a field runs past the end of the block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MemoryStore mem;
    c.build(&mem, leaf, mid, root, dir, missing);
    // read_file_at puts the same prefix before a failure to open and a failure to read, so a case
    // need not say at which of the two the reader refuses.
    EXPECT_EQ(read_file_at(&mem, root), "error: " + c.message);
  }
}

TEST(FilegraphReader, DepthLimit) {
  // A chain of single-child nodes, FILEGRAPH_FILE_DEPTH_MAX levels below the
  // root, is read; one more level is refused.
  for (const int levels : {FILEGRAPH_FILE_DEPTH_MAX, FILEGRAPH_FILE_DEPTH_MAX + 1}) {
    MemoryStore mem;
    CidBinary below = fake_cid(0);
    std::uint64_t tsize = put_node(&mem, below, FILEGRAPH_TYPE_FILE, {}, "x");
    for (int i = 1; i <= levels; ++i) {
      const CidBinary cid = fake_cid(static_cast<unsigned char>(i));
      // The link carries the child's total as it stood before this statement; adding the new
      // block's size then gives the total for the next parent up.
      tsize += put_node(&mem, cid, FILEGRAPH_TYPE_FILE, {{below, "", tsize, 1}});
      below = cid;
    }
    if (levels == FILEGRAPH_FILE_DEPTH_MAX) {
      EXPECT_EQ(read_file_at(&mem, below), "x");
    } else {
      // With one level too many the root is CID MAX + 1 and the leaf is CID 0. CID 1 then lies
      // exactly MAX levels down and still has a child, so the message names it and not the leaf.
      EXPECT_EQ(read_file_at(&mem, below),
                "error: block " + text(fake_cid(1)) +
                    " is malformed: the file's tree is deeper than 32 levels");
    }
  }
}

TEST(FilegraphReader, Resolve) {
  MemoryStore mem;
  const CidBinary file = fake_cid(1), sub = fake_cid(2), root = fake_cid(3);
  const std::size_t file_sz = put_node(&mem, file, FILEGRAPH_TYPE_FILE, {}, "hello");
  // For a directory put_node writes no blocksizes, so the last member of each link, 0 here, goes
  // unused.
  const std::size_t sub_sz =
      put_node(&mem, sub, FILEGRAPH_TYPE_DIRECTORY, {{file, "f", file_sz, 0}});
  // The entries are listed in byte order: 0x61, 0x73, 0x7a, 0xc3. Compared as signed chars, 0xc3
  // would be negative and come before "a". The links to sub give its block plus the file's as
  // Tsize.
  put_node(&mem, root, FILEGRAPH_TYPE_DIRECTORY,
           {{file, "a", file_sz, 0},
            {sub, "sub", sub_sz + file_sz, 0},
            {file, "z", file_sz, 0},
            {sub, "\xc3\xa9", sub_sz + file_sz, 0}});
  // A forged directory whose entries are named "." and "..".
  const CidBinary forged = fake_cid(4);
  // Both names really are entries here, so a refusal has to come from the name itself and not from
  // a failed lookup.
  put_node(&mem, forged, FILEGRAPH_TYPE_DIRECTORY,
           {{file, ".", file_sz, 0}, {file, "..", file_sz, 0}});
  FilegraphStore store = mem.store();
  constexpr int kOk = FILEGRAPH_WALK_OK;
  // The missing names probe different places in the order: "0" before the first entry, "b" between
  // two, "zz" between "z" and the last, and "su" as a mere prefix of "sub". Empty path parts are
  // skipped, and a refusal quotes the path as far as the step that failed.
  const struct {
    const char* path;
    const CidBinary* expect;  // null: refused with `message`
    int walk;                 // what filegraph_walk ends with
    const char* message;
  } cases[] = {
      {"", &root, kOk, ""},
      {"/", &root, kOk, ""},
      {"a", &file, kOk, ""},
      {"z", &file, kOk, ""},
      {"sub//f/", &file, kOk, ""},
      {"\xc3\xa9/f", &file, kOk, ""},  // names order as unsigned bytes: after "z"
      {"b", nullptr, FILEGRAPH_WALK_NO_ENTRY, "no entry 'b'"},
      {"0", nullptr, FILEGRAPH_WALK_NO_ENTRY, "no entry '0'"},
      {"su", nullptr, FILEGRAPH_WALK_NO_ENTRY, "no entry 'su'"},
      {"zz", nullptr, FILEGRAPH_WALK_NO_ENTRY, "no entry 'zz'"},
      {"sub/g", nullptr, FILEGRAPH_WALK_NO_ENTRY, "no entry 'sub/g'"},
      {"a/x", nullptr, FILEGRAPH_WALK_NOT_DIRECTORY, "'a' is not a directory"},
      {"sub/f/x", nullptr, FILEGRAPH_WALK_NOT_DIRECTORY, "'sub/f' is not a directory"},
      {"sub/..", nullptr, FILEGRAPH_WALK_BAD_NAME, "the name '..' is not allowed in a path"},
      {"./a", nullptr, FILEGRAPH_WALK_BAD_NAME, "the name '.' is not allowed in a path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A CID that no block here has, so that a write to the output during a refused resolve would
    // show.
    CidBinary out = fake_cid(0xee);
    OsError err{};
    const int ok = filegraph_resolve(&store, &root, c.path, std::strlen(c.path), &out, &err);
    if (c.expect != nullptr) {
      ASSERT_EQ(ok, 1) << err.message;
      EXPECT_EQ(cid_binary_equal(&out, c.expect), 1);
    } else {
      EXPECT_EQ(ok, 0);
      EXPECT_STREQ(err.message, c.message);
      const CidBinary untouched = fake_cid(0xee);
      EXPECT_EQ(cid_binary_equal(&out, &untouched), 1);
    }
    // The walk ends the same way and leaves the block reached loaded.
    FilegraphLoaded reached{};
    OsError walk_err{};
    EXPECT_EQ(filegraph_walk(&store, &root, c.path, std::strlen(c.path), &reached, &walk_err),
              c.walk);
    EXPECT_STREQ(walk_err.message, c.message);
    if (c.expect != nullptr) {
      EXPECT_EQ(cid_binary_equal(&reached.cid, c.expect), 1);
      // Comparing addresses is enough, because each expected CID in the table points to either
      // file or root.
      EXPECT_EQ(reached.block.kind,
                c.expect == &file ? FILEGRAPH_KIND_FILE : FILEGRAPH_KIND_DIRECTORY);
    }
    filegraph_loaded_free(&reached);
  }
  // One step from a directory at hand, into a record of its own or in place.
  FilegraphLoaded dir{};
  FilegraphLoaded entry{};
  OsError step_err{};
  ASSERT_EQ(filegraph_load(&store, &root, &dir, &step_err), 1) << step_err.message;
  EXPECT_EQ(filegraph_step(&store, &dir, "sub", 3, &entry, &step_err), FILEGRAPH_WALK_OK);
  EXPECT_EQ(cid_binary_equal(&entry.cid, &sub), 1);
  EXPECT_EQ(filegraph_step(&store, &dir, "nope", 4, &entry, &step_err), FILEGRAPH_WALK_NO_ENTRY);
  // A single step knows no path, so its message names the directory's CID where the walk quotes
  // the path walked.
  EXPECT_EQ(std::string(step_err.message),
            std::string("no entry 'nope' in directory ") + cid_binary_text(&root).text);
  // The directory is both source and target: its record ends up holding the file, which is why the
  // next step from it finds no directory.
  EXPECT_EQ(filegraph_step(&store, &dir, "a", 1, &dir, &step_err), FILEGRAPH_WALK_OK);
  EXPECT_EQ(cid_binary_equal(&dir.cid, &file), 1);
  EXPECT_EQ(filegraph_step(&store, &dir, "x", 1, &entry, &step_err), FILEGRAPH_WALK_NOT_DIRECTORY);
  filegraph_loaded_free(&dir);
  filegraph_loaded_free(&entry);
  for (const char* name : {".", ".."}) {
    CidBinary out = fake_cid(0xee);
    OsError err{};
    EXPECT_EQ(filegraph_resolve(&store, &forged, name, std::strlen(name), &out, &err), 0) << name;
    // The entries exist, yet resolving them gives EINVAL: the ban on these names holds whatever
    // the directory contains.
    EXPECT_EQ(err.errno_value, EINVAL) << name;
  }
  // Opening a directory or a symbolic link as a file.
  FilegraphFileReader reader{};
  OsError err{};
  EXPECT_EQ(filegraph_file_open(&reader, &store, &root, &err), 0);
  EXPECT_EQ(err.errno_value, EISDIR);
  filegraph_file_free(&reader);
}

}  // namespace
