// A file, symbolic link or directory tree of a file graph as a tar stream
// (zavu/os/tar.h): what the daemon's API sends for `zavu get`.

#include <cerrno>
#include <string>

#include "filegraph/export_entry.h"
#include "zavu/filegraph/block.h"
#include "zavu/filegraph/export.h"
#include "zavu/filegraph/reader.h"

namespace {

// Writes an entry's header, then its content or its children, so a directory precedes what it
// holds. Bytes passed to `write` cannot be taken back: after a 0 the stream is incomplete.
int tar_at(const FilegraphStore* store, const CidBinary* cid, const std::string& name,
           OsTarWrite write, void* cls, int depth, OsError* opt_error) {
  FilegraphLoaded loaded{};
  if (filegraph_load(store, cid, &loaded, opt_error) == 0) {
    filegraph_loaded_free(&loaded);
    return 0;
  }
  int ok = 0;
  const FilegraphBlock& block = loaded.block;
  if (block.kind == FILEGRAPH_KIND_SYMLINK) {
    const std::string target(reinterpret_cast<const char*>(block.content), block.content_sz);
    // No symlinkat call follows here to refuse an empty target, as one does in export_at, so it is
    // tested along with the NUL.
    if (target.empty() || target.find('\0') != std::string::npos) {
      os_error_set(opt_error, EINVAL, "cannot write %s: its link target is empty or holds a NUL",
                   name.c_str());
    } else {
      ok = os_tar_write_header(write, cls, name, OS_TAR_SYMLINK, 0, target.c_str(), opt_error);
    }
  } else if (block.kind == FILEGRAPH_KIND_FILE) {
    // Copied before the reader takes the block over, since it is needed again after the walk. The
    // header must state the size ahead of the bytes, so the block's own claim is used and checked
    // later.
    const std::uint64_t size = block.filesize;
    FilegraphFileReader reader{};
    ok = os_tar_write_header(write, cls, name, OS_TAR_FILE, size, nullptr, opt_error) &&
         filegraph_file_open_loaded(&reader, store, &loaded, opt_error);
    std::uint64_t sent = 0;
    while (ok) {
      const unsigned char* data = nullptr;
      std::size_t sz = 0;
      if (filegraph_file_next(&reader, &data, &sz, opt_error) == 0) {
        ok = 0;
      } else if (sz == 0) {
        break;
      } else if (write(cls, data, sz) == 0) {
        // The reason is taken from errno, so a `write` that returns 0 has to set it.
        os_error_set_errno(opt_error, errno, "cannot write the tar stream");
        ok = 0;
      }
      sent += sz;
    }
    filegraph_file_free(&reader);
    // With 10 bytes announced and 8 sent, a tar reader would take what follows as file content.
    // Surplus bytes are already out when this fails.
    if (ok && sent != size) {
      os_error_set(opt_error, EBADMSG, "%s: the file's size is not what its blocks hold",
                   name.c_str());
      ok = 0;
    }
    // Tar content fills whole 512-byte blocks: a 700-byte file needs 324 bytes more, a 1024-byte
    // one none.
    ok = ok && os_tar_write_padding(write, cls, size, opt_error);
    if (!ok) os_error_prefix(opt_error, "%s", name.c_str());
  } else if (depth >= FILEGRAPH_PATH_DEPTH_MAX) {
    os_error_set(opt_error, ELOOP, "cannot write %s: directories nest more than %d deep",
                 name.c_str(), FILEGRAPH_PATH_DEPTH_MAX);
  } else {
    ok = os_tar_write_header(write, cls, name, OS_TAR_DIRECTORY, 0, nullptr, opt_error);
    const FilegraphNode& node = block.node;
    for (std::size_t i = 0; ok && i < node.link_cnt; ++i) {
      std::string entry;
      if (filegraph_export_entry_name(&node.links[i], name, &entry, opt_error) == 0) {
        ok = 0;
        break;
      }
      const CidBinary child = filegraph_link_cid(&node.links[i]);
      // The joined path is the name stored in the archive, not just text for messages as in
      // export_at.
      ok = tar_at(store, &child, name + "/" + entry, write, cls, depth + 1, opt_error);
    }
  }
  filegraph_loaded_free(&loaded);
  return ok;
}

}  // namespace

int filegraph_export_tar(const FilegraphStore* store, const CidBinary* cid, const char* top,
                         OsTarWrite write, void* cls, OsError* opt_error) {
  const std::string name(top);
  // `top` becomes the first component of each path in the archive, so it must be a single plain
  // name.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    os_error_set(opt_error, EINVAL, "cannot name the tree '%s'", top);
    return 0;
  }
  // The end marker is written only after the whole tree succeeded, so a failed export is not
  // closed like a complete archive.
  return tar_at(store, cid, name, write, cls, 0, opt_error) &&
         os_tar_write_end(write, cls, opt_error);
}
