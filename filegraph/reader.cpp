/*
 * Loads blocks from a store, follows slash-separated paths through directories, and reads a file's
 * bytes in order from its tree of blocks. Each load fetches a block by CID into a reusable buffer
 * and decodes it in place, so a decoded block is valid until that buffer is filled again or freed.
 * The file reader keeps one loaded block per level from the root down to the current node, and its
 * depth, link positions and content flags say where reading resumes. A file must be opened before
 * it is read or sought, and filegraph_file_free releases all the levels, also after an open that
 * failed.
 */
#include "zavu/filegraph/reader.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// A block refused for `reason`: a kind the reader does not read (metadata,
// sharded directories) is not a fault of the block.
void malformed(const CidBinary* cid, int reason, OsError* opt_error) {
  const CidText text = cid_binary_text(cid);
  if (reason == FILEGRAPH_E_UNSUPPORTED) {
    os_error_set(opt_error, ENOTSUP, "block %s cannot be read: %s", text.text,
                 filegraph_reason_text(reason));
    return;
  }
  os_error_set(opt_error, EBADMSG, "block %s is malformed: %s", text.text,
               filegraph_reason_text(reason));
}

}  // namespace

// Reuses out's buffer from an earlier load, so out must be zero-initialized or hold a previous
// result. On failure the buffer may still be allocated, and the caller frees out either way.
int filegraph_load(const FilegraphStore* store, const CidBinary* cid, FilegraphLoaded* out,
                   OsError* opt_error) {
  // The old block points into the buffer that the store is about to refill, so it has to go first.
  filegraph_block_free(&out->block);
  out->cid = *cid;
  CidBinaryParts parts{};
  if (cid_binary_parse(cid->bytes, cid->sz, &parts) == 0) {
    os_error_set(opt_error, EINVAL, "not a CID");
    return 0;
  }
  if (store->get(store->ctx, cid, &out->buf, opt_error) == 0) return 0;
  const int reason = filegraph_block_decode(parts.codec, out->buf.bytes, out->buf.sz, &out->block);
  if (reason != FILEGRAPH_OK) {
    malformed(cid, reason, opt_error);
    return 0;
  }
  return 1;
}

void filegraph_loaded_free(FilegraphLoaded* loaded) {
  filegraph_block_free(&loaded->block);
  filegraph_buffer_free(&loaded->buf);
  *loaded = FilegraphLoaded{};
}

// Looks up one name and loads its block. out may be the same object as dir; if dir isn't a
// directory or lacks the entry, out is left untouched.
int filegraph_step(const FilegraphStore* store, const FilegraphLoaded* dir, const char* name,
                   std::size_t name_sz, FilegraphLoaded* out, OsError* opt_error) {
  if (dir->block.kind != FILEGRAPH_KIND_DIRECTORY) {
    os_error_set(opt_error, ENOTDIR, "%s is not a directory", cid_binary_text(&dir->cid).text);
    return FILEGRAPH_WALK_NOT_DIRECTORY;
  }
  const FilegraphLink* entry = filegraph_directory_find(&dir->block, name, name_sz);
  if (entry == nullptr) {
    // The name needs no terminating zero, so its length goes in as the precision, which printf
    // formats take as an int.
    os_error_set(opt_error, ENOENT, "no entry '%.*s' in directory %s", static_cast<int>(name_sz),
                 name, cid_binary_text(&dir->cid).text);
    return FILEGRAPH_WALK_NO_ENTRY;
  }
  // Copied before the load, which may reuse dir's buffer when out is dir.
  const CidBinary child = filegraph_link_cid(entry);
  return filegraph_load(store, &child, out, opt_error) ? FILEGRAPH_WALK_OK : FILEGRAPH_WALK_BLOCK;
}

// Loads the root, then replaces *out with one child per path component. Repeated, leading and
// trailing slashes are skipped: "/a//b/" steps to "a", then "b", and ends. A trailing slash
// doesn't demand a directory. The caller frees out whatever the result.
int filegraph_walk(const FilegraphStore* store, const CidBinary* root, const char* path,
                   std::size_t path_len, FilegraphLoaded* out, OsError* opt_error) {
  if (filegraph_load(store, root, out, opt_error) == 0) return FILEGRAPH_WALK_BLOCK;
  std::string_view rest(path, path_len);
  std::string walked;
  int depth = 0;
  for (;;) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return FILEGRAPH_WALK_OK;
    const std::string_view name = rest.substr(0, rest.find('/'));
    rest.remove_prefix(name.size());
    // A path names entries downwards only: "." and ".." mean nothing here,
    // even where a forged directory holds an entry of that name.
    if (name == "." || name == "..") {
      os_error_set(opt_error, EINVAL, "the name '%.*s' is not allowed in a path",
                   static_cast<int>(name.size()), name.data());
      return FILEGRAPH_WALK_BAD_NAME;
    }
    // Counted before the fetch, so a path may have exactly FILEGRAPH_PATH_DEPTH_MAX names, and the
    // next one is refused without touching the store.
    if (++depth > FILEGRAPH_PATH_DEPTH_MAX) {
      os_error_set(opt_error, ELOOP, "the path goes more than %d directories deep",
                   FILEGRAPH_PATH_DEPTH_MAX);
      return FILEGRAPH_WALK_TOO_DEEP;
    }
    // For "a/b", parent is "a" and walked is "a/b" in the second step. If "a" is a file the
    // message must name the parent; if "b" is absent it must name the whole walked path.
    const std::string parent = walked;
    walked += walked.empty() ? "" : "/";
    walked += name;
    const int step = filegraph_step(store, out, name.data(), name.size(), out, opt_error);
    // The walked path says more than the directory's CID.
    if (step == FILEGRAPH_WALK_NOT_DIRECTORY) {
      if (parent.empty()) {
        os_error_set(opt_error, ENOTDIR, "the root is not a directory");
      } else {
        os_error_set(opt_error, ENOTDIR, "'%s' is not a directory", parent.c_str());
      }
    } else if (step == FILEGRAPH_WALK_NO_ENTRY) {
      os_error_set(opt_error, ENOENT, "no entry '%s'", walked.c_str());
    }
    if (step != FILEGRAPH_WALK_OK) return step;
  }
}

// Unlike the empty path, any other path loads the final block as well, so the target must be in
// the store and decode. *out is written on success only.
int filegraph_resolve(const FilegraphStore* store, const CidBinary* root, const char* path,
                      std::size_t path_len, CidBinary* out, OsError* opt_error) {
  // An empty path names the root, which need not even be held.
  if (std::string_view(path, path_len).find_first_not_of('/') == std::string_view::npos) {
    *out = *root;
    return 1;
  }
  FilegraphLoaded reached{};
  const int ok = filegraph_walk(store, root, path, path_len, &reached, opt_error);
  if (ok == FILEGRAPH_WALK_OK) *out = reached.cid;
  filegraph_loaded_free(&reached);
  return ok == FILEGRAPH_WALK_OK;
}

// If the load fails, depth -1 leaves the reader with nothing to yield.
int filegraph_file_open(FilegraphFileReader* reader, const FilegraphStore* store,
                        const CidBinary* cid, OsError* opt_error) {
  FilegraphLoaded root{};
  if (filegraph_load(store, cid, &root, opt_error) == 0) {
    filegraph_loaded_free(&root);
    reader->store = store;
    reader->depth = -1;
    return 0;
  }
  return filegraph_file_open_loaded(reader, store, &root, opt_error);
}

// Takes over *loaded even when it then refuses the kind, so the caller has to free the reader, not
// loaded. The first level is overwritten without being freed, so the reader must be new or already
// freed.
int filegraph_file_open_loaded(FilegraphFileReader* reader, const FilegraphStore* store,
                               FilegraphLoaded* loaded, OsError* opt_error) {
  reader->store = store;
  reader->depth = -1;
  FilegraphLoaded* root = &reader->levels[0].loaded;
  *root = *loaded;  // block's pointers point into buf, which moves with it
  *loaded = FilegraphLoaded{};
  if (root->block.kind == FILEGRAPH_KIND_DIRECTORY) {
    os_error_set(opt_error, EISDIR, "it is a directory");
    return 0;
  }
  if (root->block.kind != FILEGRAPH_KIND_FILE) {
    os_error_set(opt_error, EINVAL, "it is a symbolic link, not a file");
    return 0;
  }
  reader->levels[0].next_link = 0;
  reader->depth = 0;
  reader->content_given = 0;
  reader->content_skip = 0;
  reader->filesize = root->block.filesize;
  reader->remaining = root->block.filesize;
  return 1;
}

namespace {

// Fetches child `i` of the deepest level, checks it against what the parent
// claims, and makes it the deepest level, its own bytes not yet yielded.
int descend(FilegraphFileReader* reader, std::size_t i, OsError* opt_error) {
  FilegraphFileReader::Level& level = reader->levels[reader->depth];
  const FilegraphBlock& block = level.loaded.block;
  const FilegraphLink& link = block.node.links[i];
  const std::uint64_t claimed = block.record.blocksizes[i];
  if (reader->depth == FILEGRAPH_FILE_DEPTH_MAX) {
    malformed(&level.loaded.cid, FILEGRAPH_E_DEPTH, opt_error);
    return 0;
  }
  const CidBinary child_cid = filegraph_link_cid(&link);
  // The child goes into the next level's slot, replacing an earlier sibling there. The parent's
  // buffer, which link and block point into, stays as it is, but data yielded from that sibling is
  // no longer valid.
  FilegraphFileReader::Level& child = reader->levels[reader->depth + 1];
  if (filegraph_load(reader->store, &child_cid, &child.loaded, opt_error) == 0) return 0;
  const FilegraphBlock& got = child.loaded.block;
  int reason = FILEGRAPH_OK;
  // A parent's sizes are claims until the child is loaded. Seeking and the remaining count rely on
  // them, so a child with another file size or Tsize is refused.
  if (got.kind != FILEGRAPH_KIND_FILE) {
    reason = FILEGRAPH_E_CHILD_TYPE;
  } else if (got.filesize != claimed) {
    reason = FILEGRAPH_E_CHILD_SIZE;
  } else if (got.tsize != link.tsize) {
    reason = FILEGRAPH_E_CHILD_TSIZE;
  }
  if (reason != FILEGRAPH_OK) {
    malformed(&child_cid, reason, opt_error);
    return 0;
  }
  child.next_link = 0;
  // Moved down only after all checks, so a refused child doesn't become the current level. The
  // content flags belong to the deepest level and start afresh for the child.
  ++reader->depth;
  reader->content_given = 0;
  reader->content_skip = 0;
  return 1;
}

}  // namespace

namespace {

// Whether child `i` of the deepest level is a raw leaf the store can send
// whole: then it is checked as descend would check it after fetching it,
// from its size alone (a raw block's file size and Tsize are its size), and
// passed over. 1 when it was, 0 when it is to be fetched, -1 on a failure.
int pass_raw_leaf(FilegraphFileReader* reader, std::size_t i, CidBinary* raw, std::uint64_t* size,
                  OsError* opt_error) {
  const FilegraphStore* store = reader->store;
  FilegraphFileReader::Level& level = reader->levels[reader->depth];
  const FilegraphBlock& block = level.loaded.block;
  const FilegraphLink& link = block.node.links[i];
  const CidBinary child_cid = filegraph_link_cid(&link);
  CidBinaryParts parts{};
  // A CID that doesn't parse is also left to the fetching path, where filegraph_load reports it.
  if (store->opt_size == nullptr || store->opt_send == nullptr ||
      cid_binary_parse(child_cid.bytes, child_cid.sz, &parts) == 0 || parts.codec != CID_RAW) {
    return 0;
  }
  if (store->opt_size(store->ctx, &child_cid, size, opt_error) == 0) return -1;
  // With a block size of 1000 in the parent and a stored size of 1000, a link Tsize of 1000 passes
  // and one of 1010 gives the Tsize error.
  const int reason = *size != block.record.blocksizes[i] ? FILEGRAPH_E_CHILD_SIZE
                     : *size != link.tsize               ? FILEGRAPH_E_CHILD_TSIZE
                                                         : FILEGRAPH_OK;
  if (reason != FILEGRAPH_OK) {
    malformed(&child_cid, reason, opt_error);
    return -1;
  }
  *raw = child_cid;
  return 1;
}

}  // namespace

// Yields either bytes, with *raw empty, or a raw leaf to be sent by CID, with *data null and
// *data_sz its size. An empty raw leaf has size 0 just like the end of the file, so *raw is what
// tells them apart.
int filegraph_file_next_leaf(FilegraphFileReader* reader, const unsigned char** data,
                             std::size_t* data_sz, CidBinary* raw, OsError* opt_error) {
  *raw = CidBinary{};
  // The walk of filegraph_file_next up to the next piece: a level's own
  // bytes are yielded there, a raw leaf among its children here.
  while (reader->depth >= 0) {
    FilegraphFileReader::Level& level = reader->levels[reader->depth];
    const FilegraphBlock& block = level.loaded.block;
    // Bytes of the current node that are still due come before its children, so
    // filegraph_file_next has to hand them out.
    if (!reader->content_given && block.content_sz > reader->content_skip) break;
    reader->content_given = 1;
    reader->content_skip = 0;
    if (level.next_link == block.node.link_cnt) {
      --reader->depth;
      continue;
    }
    CidBinary passed{};
    std::uint64_t size = 0;
    const int result = pass_raw_leaf(reader, level.next_link, &passed, &size, opt_error);
    if (result < 0) return 0;
    if (result == 0) break;
    // A passed leaf was never made a level, so the position and the remaining count are advanced
    // here.
    ++level.next_link;
    reader->remaining -= size;
    *data = nullptr;
    *data_sz = static_cast<std::size_t>(size);
    *raw = passed;
    return 1;
  }
  return filegraph_file_next(reader, data, data_sz, opt_error);
}

// Walks depth first, a node's own bytes ahead of its children. For an empty root with leaves of 5
// and 3 bytes, the calls give 5, then 3, then null data with size 0 and result 1, which is the
// end. *data points into a level's buffer and may be overwritten by the next call.
int filegraph_file_next(FilegraphFileReader* reader, const unsigned char** data,
                        std::size_t* data_sz, OsError* opt_error) {
  while (reader->depth >= 0) {
    FilegraphFileReader::Level& level = reader->levels[reader->depth];
    const FilegraphBlock& block = level.loaded.block;
    if (!reader->content_given) {
      reader->content_given = 1;
      const std::size_t skip = reader->content_skip;
      reader->content_skip = 0;
      if (block.content_sz > skip) {
        *data = block.content + skip;
        *data_sz = block.content_sz - skip;
        reader->remaining -= *data_sz;
        return 1;
      }
    }
    if (level.next_link == block.node.link_cnt) {
      --reader->depth;  // the parent's own bytes came before its children
      reader->content_given = 1;
      continue;
    }
    // The link index is advanced before going down, so when the walk returns to this level it
    // continues with the following child.
    if (descend(reader, level.next_link++, opt_error) == 0) return 0;
  }
  *data = nullptr;
  *data_sz = 0;
  return 1;
}

// Searches from the root again, so it also works after the end was reached, as the root stays
// loaded. An offset equal to the file size is allowed and puts the reader at the end.
int filegraph_file_seek(FilegraphFileReader* reader, std::uint64_t offset, OsError* opt_error) {
  if (reader->store == nullptr || reader->levels[0].loaded.block.kind != FILEGRAPH_KIND_FILE) {
    os_error_set(opt_error, EINVAL, "no file is open");
    return 0;
  }
  if (offset > reader->filesize) {
    os_error_set(opt_error, EINVAL, "offset %llu is past the end of the file (%llu bytes)",
                 static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(reader->filesize));
    return 0;
  }
  reader->depth = 0;
  reader->remaining = reader->filesize - offset;
  std::uint64_t off = offset;  // within the deepest level's file bytes
  for (;;) {
    FilegraphFileReader::Level& level = reader->levels[reader->depth];
    const FilegraphBlock& block = level.loaded.block;
    if (off < block.content_sz) {
      reader->content_given = 0;
      reader->content_skip = static_cast<std::size_t>(off);
      level.next_link = 0;
      return 1;
    }
    off -= block.content_sz;
    std::size_t i = 0;
    // Skips whole children by their claimed sizes without fetching them. With leaves of 5 and 3
    // bytes, offset 6 skips the first, leaves 1 within the second, and the next read yields its
    // last 2 bytes. Children of size 0 are skipped too.
    while (i < block.node.link_cnt && off >= block.record.blocksizes[i]) {
      off -= block.record.blocksizes[i];
      ++i;
    }
    if (i == block.node.link_cnt) {  // the end of the file
      reader->content_given = 1;
      level.next_link = i;
      return 1;
    }
    // Set before going down, so that reading resumes after the child that holds the offset.
    level.next_link = i + 1;
    if (descend(reader, i, opt_error) == 0) {
      // Nothing can be read from a half-finished descent; the root is kept, so another seek may
      // follow.
      reader->depth = -1;
      return 0;
    }
  }
}

void filegraph_file_free(FilegraphFileReader* reader) {
  // Goes through all levels, not just those down to depth, since levels already left keep their
  // buffers for reuse.
  for (auto& level : reader->levels) filegraph_loaded_free(&level.loaded);
  reader->depth = -1;
}
