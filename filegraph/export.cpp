/*
 * Recreates on disk the file, symbolic link or directory tree a CID names, or copies one file's
 * bytes to a descriptor the caller holds. A tree is built by recursion, each directory made and
 * opened before its entries, which are then created relative to its descriptor. File content takes
 * the same leaf-by-leaf walk in both uses. Nothing that exists is replaced, and the first failure
 * ends the work, leaving what was already created in place.
 */
#include "zavu/filegraph/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "filegraph/export_entry.h"
#include "zavu/filegraph/block.h"
#include "zavu/filegraph/reader.h"

namespace {

// A short write moves on to the bytes left. On 0, errno still holds the reason from write, which
// write_walk reads; part of the data may be out by then.
int write_all(int fd, const unsigned char* data, std::size_t sz) {
  while (sz > 0) {
    const ssize_t n = write(fd, data, sz);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    data += n;
    sz -= static_cast<std::size_t>(n);
  }
  return 1;
}

// Writes the bytes the open walk `reader` yields to `fd`, to the file's end:
// raw leaves sent by the store when it can (without a copy through this
// process), the rest written.
int write_walk(FilegraphFileReader* reader, int fd, OsError* opt_error) {
  const FilegraphStore* store = reader->store;
  for (;;) {
    const unsigned char* data = nullptr;
    std::size_t sz = 0;
    CidBinary raw{};
    if (filegraph_file_next_leaf(reader, &data, &sz, &raw, opt_error) == 0) return 0;
    // Tested before sz: a leaf handed over by its CID is not the end of the file, which is sz == 0
    // with no CID.
    if (raw.sz != 0) {
      if (store->opt_send(store->ctx, &raw, fd, opt_error) == 0) return 0;
      continue;
    }
    if (sz == 0) return 1;
    if (write_all(fd, data, sz) == 0) {
      // A caller writing elsewhere names the file in front of the reason.
      os_error_set_errno(opt_error, errno,
                         fd == STDOUT_FILENO ? "cannot write to standard output" : "cannot write");
      return 0;
    }
  }
}

// Writes the entry *cid as `name` in the directory `dirfd`; `shown` is its
// path for messages.
int export_at(const FilegraphStore* store, const CidBinary* cid, int dirfd, const char* name,
              const std::string& shown, int depth, OsError* opt_error) {
  FilegraphLoaded loaded{};
  if (filegraph_load(store, cid, &loaded, opt_error) == 0) {
    filegraph_loaded_free(&loaded);
    return 0;
  }
  int ok = 0;
  // A reference into `loaded`, so a directory's block stays loaded until all its entries are
  // written.
  const FilegraphBlock& block = loaded.block;
  if (block.kind == FILEGRAPH_KIND_SYMLINK) {
    const std::string target(reinterpret_cast<const char*>(block.content), block.content_sz);
    // symlinkat takes a C string: a target of "a", NUL, "b" would silently become a link to "a".
    // An empty target is left to symlinkat, which refuses it.
    if (target.find('\0') != std::string::npos) {
      os_error_set(opt_error, EINVAL, "cannot write %s: its link target holds a NUL",
                   shown.c_str());
    } else if (symlinkat(target.c_str(), dirfd, name) != 0) {
      os_error_set_errno(opt_error, errno, "cannot create %s", shown.c_str());
    } else {
      ok = 1;
    }
  } else if (block.kind == FILEGRAPH_KIND_FILE) {
    // O_EXCL makes the open fail when the name exists, even as a dangling link. A name listed
    // twice in one directory therefore fails at its second entry.
    const int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      os_error_set_errno(opt_error, errno, "cannot create %s", shown.c_str());
    } else {
      // The reader takes over the block loaded here: the root is not fetched again.
      FilegraphFileReader reader{};
      ok = filegraph_file_open_loaded(&reader, store, &loaded, opt_error) &&
           write_walk(&reader, fd, opt_error);
      filegraph_file_free(&reader);
      // close can report a write error that was delayed until then. An earlier failure keeps its
      // own reason.
      if (close(fd) != 0 && ok) {
        os_error_set_errno(opt_error, errno, "cannot write %s", shown.c_str());
        ok = 0;
      }
      if (!ok) os_error_prefix(opt_error, "%s", shown.c_str());
    }
  } else if (depth >= FILEGRAPH_PATH_DEPTH_MAX) {
    // The root has depth 0, so a limit of N allows directories at depths 0 to N - 1; files and
    // links at depth N are still written. Testing before mkdirat leaves no empty directory behind.
    os_error_set(opt_error, ELOOP, "cannot write %s: directories nest more than %d deep",
                 shown.c_str(), FILEGRAPH_PATH_DEPTH_MAX);
  } else if (mkdirat(dirfd, name, 0755) != 0) {
    os_error_set_errno(opt_error, errno, "cannot create %s", shown.c_str());
  } else {
    // O_NOFOLLOW refuses a symbolic link put in the new directory's place since mkdirat. One
    // descriptor stays open per level of nesting while the entries are written.
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      os_error_set_errno(opt_error, errno, "cannot open %s", shown.c_str());
    } else {
      ok = 1;
      const FilegraphNode& node = block.node;
      for (std::size_t i = 0; ok && i < node.link_cnt; ++i) {
        std::string entry;
        // The check must precede any use of the name: one holding '/' or equal to ".." would lead
        // out of `fd`.
        if (filegraph_export_entry_name(&node.links[i], shown, &entry, opt_error) == 0) {
          ok = 0;
          break;
        }
        const CidBinary child = filegraph_link_cid(&node.links[i]);
        ok = export_at(store, &child, fd, entry.c_str(), shown + "/" + entry, depth + 1, opt_error);
      }
      close(fd);
    }
  }
  // Also runs after the reader took the block over, so filegraph_file_open_loaded has to leave
  // `loaded` fit to be freed.
  filegraph_loaded_free(&loaded);
  return ok;
}

}  // namespace

// *entry is filled before the check, so it holds the refused name too. The message replaces a name
// with a NUL, which %s would cut short.
int filegraph_export_entry_name(const FilegraphLink* link, const std::string& in,
                                std::string* entry, OsError* opt_error) {
  entry->assign(reinterpret_cast<const char*>(link->name), link->name_sz);
  if (filegraph_name_is_safe(link->name, link->name_sz)) return 1;
  os_error_set(opt_error, EINVAL, "refusing the entry name \"%s\" in %s",
               entry->find('\0') == std::string::npos ? entry->c_str() : "(holds a NUL)",
               in.c_str());
  return 0;
}

// `fd` stays open and belongs to the caller. After a failure it may already have received part of
// the file.
int filegraph_write_file(const FilegraphStore* store, const CidBinary* cid, int fd,
                         OsError* opt_error) {
  FilegraphFileReader reader{};
  const int ok =
      filegraph_file_open(&reader, store, cid, opt_error) && write_walk(&reader, fd, opt_error);
  filegraph_file_free(&reader);
  return ok;
}

int filegraph_export(const FilegraphStore* store, const CidBinary* cid, const char* out_path,
                     OsError* opt_error) {
  // The output's parent is opened once; the output is created in it.
  std::string path = out_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "a/b/" has become "a/b", giving parent "a" and name "b"; "/x" gives "/" and "x"; "x" gives "."
  // and "x". "/" leaves an empty name, refused below.
  const std::size_t slash = path.rfind('/');
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    os_error_set(opt_error, EINVAL, "cannot write to %s: name a new file or directory", out_path);
    return 0;
  }
  struct stat st {};
  // Gives an early, clear message; the creating calls in export_at still refuse a name that
  // appears after this look. Other failures of fstatat fall through to the open or the creation,
  // which report them.
  if (fstatat(AT_FDCWD, out_path, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    os_error_set(opt_error, EEXIST, "%s already exists: it is not replaced", out_path);
    return 0;
  }
  const int dirfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    os_error_set_errno(opt_error, errno, "cannot open %s", parent.c_str());
    return 0;
  }
  const int ok = export_at(store, cid, dirfd, name.c_str(), out_path, 0, opt_error);
  close(dirfd);
  return ok;
}
