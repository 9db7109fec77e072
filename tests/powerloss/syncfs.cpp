// zavu_syncfs [--fail-dir-syncs] [--torn-tails=SEED] IMAGE MOUNTPOINT: a file system in memory,
// mounted with FUSE, that keeps across a power loss only what was made durable, as POSIX promises
// it and no more:
// - a file's bytes and size as they were at its last fsync or fdatasync;
// - a directory's entries (name to inode) as they were at its last fsync;
//   a new file, directory or link, a rename and an unlink are all lost
//   until the directory that holds the name is synced.
// Everything else (a write, a create, a rename) changes only the running
// state that programs see.
//
// It starts from the tree at IMAGE (all of it durable), prints "mounted" on
// standard output once MOUNTPOINT serves it, and runs until SIGTERM, SIGINT
// or SIGHUP: the power loss. From that signal on every sync fails, the file
// system is unmounted, and IMAGE is replaced by the durable state alone: the
// tree reached from the root through durable entries, each file with its
// durable bytes. Mounting IMAGE again is the machine after the reboot.
// Exits 0 when IMAGE was written; 2 when it cannot mount (the reason on
// standard error), 1 on any other failure.
//
// With --fail-dir-syncs every fsync of a directory fails with EIO and keeps
// nothing, as on a failing disk, so that a test can see it reported. With
// --torn-tails=SEED the power loss keeps more than what was synced, as a
// disk that wrote some of an append may: each file whose bytes grew past
// its synced ones keeps a random part of the growth (chosen from SEED),
// so logs end in a record cut anywhere.
//
// Unnamed temporary files (O_TMPFILE) are refused with EOPNOTSUPP, as on
// many file systems; locks are the kernel's own.

#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace {

struct Node {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t nlink = 0;
  timespec atime{}, mtime{}, ctime{};
  std::string data;     // a file's bytes or a link's target, as programs see them
  std::string durable;  // a file's bytes at its last sync
  std::map<std::string, fuse_ino_t> entries;          // a directory's entries now
  std::map<std::string, fuse_ino_t> durable_entries;  // at its last sync
};

// Inode n is nodes[n - 1]; the root is inode 1 (FUSE_ROOT_ID). Inodes are
// never reused within a mount: an unlinked file's durable bytes stay
// reachable through the durable entries that still name it.
std::vector<std::unique_ptr<Node>> nodes;
fuse_session* session = nullptr;
volatile std::sig_atomic_t power_lost = 0;
bool fail_dir_syncs = false;
bool torn_tails = false;
std::mt19937_64 tear;  // chooses how much of each unsynced growth stays

Node* node_of(fuse_ino_t ino) {
  return ino >= 1 && ino <= nodes.size() ? nodes[ino - 1].get() : nullptr;
}

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

fuse_ino_t new_node(mode_t mode, uid_t uid, gid_t gid) {
  auto node = std::make_unique<Node>();
  node->mode = mode;
  node->uid = uid;
  node->gid = gid;
  node->atime = node->mtime = node->ctime = now();
  nodes.push_back(std::move(node));
  return nodes.size();
}

struct stat attributes(fuse_ino_t ino) {
  const Node& node = *node_of(ino);
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = node.mode;
  st.st_nlink = S_ISDIR(node.mode) ? 2 : node.nlink;
  st.st_uid = node.uid;
  st.st_gid = node.gid;
  st.st_size = static_cast<off_t>(S_ISDIR(node.mode) ? 4096 : node.data.size());
  st.st_blksize = 4096;
  st.st_blocks = (st.st_size + 511) / 512;
  st.st_atim = node.atime;
  st.st_mtim = node.mtime;
  st.st_ctim = node.ctime;
  return st;
}

fuse_entry_param entry_of(fuse_ino_t ino) {
  fuse_entry_param entry{};
  entry.ino = ino;
  entry.attr = attributes(ino);
  entry.attr_timeout = 1.0;
  entry.entry_timeout = 1.0;
  return entry;
}

void reply_entry(fuse_req_t req, fuse_ino_t ino) {
  const fuse_entry_param entry = entry_of(ino);
  fuse_reply_entry(req, &entry);
}

Node* directory(fuse_ino_t ino) {
  Node* node = node_of(ino);
  return node != nullptr && S_ISDIR(node->mode) ? node : nullptr;
}

// Removes the name `name` from `parent` (which has it), dropping a link.
void drop_entry(Node* parent, const std::string& name) {
  const auto it = parent->entries.find(name);
  Node* child = node_of(it->second);
  if (child->nlink > 0) --child->nlink;
  child->ctime = now();
  parent->entries.erase(it);
  parent->mtime = parent->ctime = now();
}

void add_entry(Node* parent, const std::string& name, fuse_ino_t ino) {
  parent->entries[name] = ino;
  ++node_of(ino)->nlink;
  parent->mtime = parent->ctime = now();
}

// Makes a node of `mode` named `name` in `parent` and replies with it.
void make(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
          const fuse_file_info* opt_open = nullptr, const char* opt_link = nullptr) {
  Node* dir = directory(parent);
  if (dir == nullptr) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  if (dir->entries.count(name) != 0) {
    fuse_reply_err(req, EEXIST);
    return;
  }
  const fuse_ctx* ctx = fuse_req_ctx(req);
  const fuse_ino_t ino = new_node(mode, ctx->uid, ctx->gid);  // the kernel applied the umask
  if (opt_link != nullptr) nodes.back()->data = opt_link;
  add_entry(dir, name, ino);
  if (opt_open == nullptr) {
    reply_entry(req, ino);
    return;
  }
  const fuse_entry_param entry = entry_of(ino);
  fuse_reply_create(req, &entry, opt_open);
}

// The inode that `name` names in the directory `parent`, or 0 once the
// request is answered with why there is none.
fuse_ino_t find(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const Node* dir = directory(parent);
  if (dir == nullptr) {
    fuse_reply_err(req, ENOTDIR);
    return 0;
  }
  const auto it = dir->entries.find(name);
  if (it == dir->entries.end()) {
    fuse_reply_err(req, ENOENT);
    return 0;
  }
  return it->second;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const fuse_ino_t ino = find(req, parent, name);
  if (ino != 0) reply_entry(req, ino);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (node_of(ino) == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const struct stat st = attributes(ino);
  fuse_reply_attr(req, &st, 1.0);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  Node* node = node_of(ino);
  if (node == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if ((to_set & FUSE_SET_ATTR_MODE) != 0) {
    node->mode = (node->mode & S_IFMT) | (attr->st_mode & 07777);
  }
  if ((to_set & FUSE_SET_ATTR_UID) != 0) node->uid = attr->st_uid;
  if ((to_set & FUSE_SET_ATTR_GID) != 0) node->gid = attr->st_gid;
  if ((to_set & FUSE_SET_ATTR_SIZE) != 0) {
    if (S_ISDIR(node->mode)) {
      fuse_reply_err(req, EISDIR);
      return;
    }
    node->data.resize(static_cast<std::size_t>(attr->st_size));
    node->mtime = now();
  }
  if ((to_set & FUSE_SET_ATTR_ATIME) != 0) node->atime = attr->st_atim;
  if ((to_set & FUSE_SET_ATTR_MTIME) != 0) node->mtime = attr->st_mtim;
  if ((to_set & FUSE_SET_ATTR_ATIME_NOW) != 0) node->atime = now();
  if ((to_set & FUSE_SET_ATTR_MTIME_NOW) != 0) node->mtime = now();
  node->ctime = now();
  const struct stat st = attributes(ino);
  fuse_reply_attr(req, &st, 1.0);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  Node* node = node_of(ino);
  if (node == nullptr || !S_ISLNK(node->mode)) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  fuse_reply_readlink(req, node->data.c_str());
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  if (!S_ISREG(mode) && !S_ISFIFO(mode)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  make(req, parent, name, mode);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  make(req, parent, name, S_IFDIR | (mode & 07777));
}

void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  make(req, parent, name, S_IFLNK | 0777, nullptr, target);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               fuse_file_info* fi) {
  make(req, parent, name, S_IFREG | (mode & 07777), fi);
}

void remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool want_directory) {
  const fuse_ino_t ino = find(req, parent, name);
  if (ino == 0) return;
  const Node* child = node_of(ino);
  if (S_ISDIR(child->mode) != want_directory) {
    fuse_reply_err(req, want_directory ? ENOTDIR : EISDIR);
    return;
  }
  if (want_directory && !child->entries.empty()) {
    fuse_reply_err(req, ENOTEMPTY);
    return;
  }
  drop_entry(directory(parent), name);
  fuse_reply_err(req, 0);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove(req, parent, name, false);
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove(req, parent, name, true);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
               const char* new_name, unsigned int flags) {
  Node* from = directory(parent);
  Node* to = directory(new_parent);
  if (from == nullptr || to == nullptr) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  const auto source = from->entries.find(name);
  if (source == from->entries.end()) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const fuse_ino_t moved = source->second;
  const auto target = to->entries.find(new_name);
  if ((flags & RENAME_EXCHANGE) != 0) {
    if (target == to->entries.end()) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    std::swap(source->second, target->second);
    fuse_reply_err(req, 0);
    return;
  }
  if (target != to->entries.end()) {
    if (target->second == moved) {
      fuse_reply_err(req, 0);
      return;
    }
    if ((flags & RENAME_NOREPLACE) != 0) {
      fuse_reply_err(req, EEXIST);
      return;
    }
    const Node* old = node_of(target->second);
    if (S_ISDIR(old->mode) && !old->entries.empty()) {
      fuse_reply_err(req, ENOTEMPTY);
      return;
    }
    if (S_ISDIR(old->mode) != S_ISDIR(node_of(moved)->mode)) {
      fuse_reply_err(req, S_ISDIR(old->mode) ? EISDIR : ENOTDIR);
      return;
    }
    drop_entry(to, new_name);
  }
  ++node_of(moved)->nlink;  // kept across the drop below
  drop_entry(from, name);
  to->entries[new_name] = moved;
  to->mtime = to->ctime = now();
  fuse_reply_err(req, 0);
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t new_parent, const char* new_name) {
  Node* dir = directory(new_parent);
  Node* node = node_of(ino);
  if (dir == nullptr || node == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (dir->entries.count(new_name) != 0) {
    fuse_reply_err(req, EEXIST);
    return;
  }
  add_entry(dir, new_name, ino);
  reply_entry(req, ino);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Node* node = node_of(ino);
  if (node == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if ((fi->flags & O_TRUNC) != 0 && (fi->flags & O_ACCMODE) != O_RDONLY) {
    node->data.clear();
    node->mtime = node->ctime = now();
  }
  fuse_reply_open(req, fi);
}

void op_read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) {
  const Node* node = node_of(ino);
  const std::size_t start = std::min(node->data.size(), static_cast<std::size_t>(off));
  const std::size_t length = std::min(size, node->data.size() - start);
  fuse_reply_buf(req, node->data.data() + start, length);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, std::size_t size, off_t off,
              fuse_file_info* fi) {
  Node* node = node_of(ino);
  const std::size_t at =
      (fi->flags & O_APPEND) != 0 ? node->data.size() : static_cast<std::size_t>(off);
  if (node->data.size() < at + size) node->data.resize(at + size);
  std::memcpy(node->data.data() + at, buf, size);
  node->mtime = node->ctime = now();
  fuse_reply_write(req, size);
}

void op_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                  fuse_file_info*) {
  if (mode != 0) {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  Node* node = node_of(ino);
  const std::size_t end = static_cast<std::size_t>(offset + length);
  if (node->data.size() < end) node->data.resize(end);
  fuse_reply_err(req, 0);
}

// fsync and fdatasync of a file or a directory: what it holds now is what a
// power loss leaves of it (a file's bytes, a directory's entries).
void op_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  if (power_lost != 0) {
    fuse_reply_err(req, EIO);
    return;
  }
  Node* node = node_of(ino);
  if (fail_dir_syncs && S_ISDIR(node->mode)) {
    fuse_reply_err(req, EIO);
    return;
  }
  node->durable = node->data;
  node->durable_entries = node->entries;
  fuse_reply_err(req, 0);
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (directory(ino) == nullptr) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  fuse_reply_open(req, fi);
}

// Entries are numbered from 1 in name order, "." and ".." first; the offset
// of an entry is the number of the next.
void op_readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) {
  const Node* dir = directory(ino);
  std::vector<std::pair<std::string, fuse_ino_t>> listing = {{".", ino}, {"..", ino}};
  for (const auto& [name, child] : dir->entries) listing.emplace_back(name, child);
  std::string buffer(size, '\0');
  std::size_t used = 0;
  for (std::size_t i = static_cast<std::size_t>(off); i < listing.size(); ++i) {
    struct stat st {};
    st.st_ino = listing[i].second;
    st.st_mode = node_of(listing[i].second)->mode;
    const std::size_t length =
        fuse_add_direntry(req, buffer.data() + used, size - used, listing[i].first.c_str(), &st,
                          static_cast<off_t>(i + 1));
    if (length > size - used) break;
    used += length;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void op_statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  st.f_bsize = st.f_frsize = 4096;
  st.f_blocks = st.f_bfree = st.f_bavail = 1u << 20;  // 4 GiB, all free
  st.f_files = st.f_ffree = st.f_favail = 1u << 20;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

// ---- The image: loading at the start, writing the durable state at the end ----

bool load(const std::filesystem::path& path, fuse_ino_t ino) {
  Node* dir = node_of(ino);
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) != 0) return false;
    const fuse_ino_t child = new_node(st.st_mode, st.st_uid, st.st_gid);
    Node* node = nodes.back().get();
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      node->data.assign(std::istreambuf_iterator<char>(in), {});
      node->durable = node->data;
    } else if (S_ISLNK(st.st_mode)) {
      node->data = std::filesystem::read_symlink(entry.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      if (!load(entry.path(), child)) return false;
    } else {
      continue;  // nothing else is kept
    }
    add_entry(dir, entry.path().filename().string(), child);
  }
  dir->durable_entries = dir->entries;
  return true;
}

// Writes the tree that the durable entries reach from `ino` under `path`
// (which exists). A file under several durable names is hard-linked; a
// directory is written once, at the first name found.
bool save(const std::filesystem::path& path, fuse_ino_t ino,
          std::map<fuse_ino_t, std::string>* seen) {
  for (const auto& [name, child] : node_of(ino)->durable_entries) {
    const Node& node = *node_of(child);
    const std::filesystem::path target = path / name;
    const auto earlier = seen->find(child);
    if (earlier != seen->end()) {
      if (!S_ISDIR(node.mode) && link(earlier->second.c_str(), target.c_str()) != 0) return false;
      continue;
    }
    (*seen)[child] = target.string();
    if (S_ISDIR(node.mode)) {
      if (mkdir(target.c_str(), node.mode & 07777) != 0 || !save(target, child, seen)) return false;
    } else if (S_ISLNK(node.mode)) {
      if (symlink(node.data.c_str(), target.c_str()) != 0) return false;
    } else if (S_ISREG(node.mode)) {
      std::string kept = node.durable;
      if (torn_tails && node.data.size() > kept.size() && node.data.starts_with(kept)) {
        std::uniform_int_distribution<std::size_t> part(0, node.data.size() - kept.size());
        kept = node.data.substr(0, kept.size() + part(tear));
      }
      std::ofstream out(target, std::ios::binary);
      out.write(kept.data(), static_cast<std::streamsize>(kept.size()));
      out.close();
      if (!out || chmod(target.c_str(), node.mode & 07777) != 0) return false;
    } else {
      if (mkfifo(target.c_str(), node.mode & 07777) != 0) return false;
    }
    if (lchown(target.c_str(), node.uid, node.gid) != 0 && errno != EPERM) return false;
  }
  return true;
}

// Written by the signal handler, so that the loop's poll wakes whatever
// the signal interrupted (a signal just before a blocking read would be
// missed by a flag alone).
int wake_fds[2] = {-1, -1};

void on_power_loss(int) {
  power_lost = 1;
  const char byte = 0;
  (void)!write(wake_fds[1], &byte, 1);
}

// Serves requests until the power goes or the mount is gone.
void serve() {
  fuse_buf buffer{};
  pollfd fds[2] = {{fuse_session_fd(session), POLLIN, 0}, {wake_fds[0], POLLIN, 0}};
  while (power_lost == 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) != 0) {
      const int received = fuse_session_receive_buf(session, &buffer);
      if (received == -EINTR || received == -EAGAIN) continue;
      if (received <= 0) break;
      fuse_session_process_buf(session, &buffer);
    } else if (fds[0].revents != 0) {
      break;
    }
  }
  std::free(buffer.mem);
}

}  // namespace

int main(int argc, char** argv) {
  for (; argc > 3; --argc, ++argv) {
    if (std::strcmp(argv[1], "--fail-dir-syncs") == 0) {
      fail_dir_syncs = true;
    } else if (std::strncmp(argv[1], "--torn-tails=", 13) == 0) {
      torn_tails = true;
      tear.seed(std::strtoull(argv[1] + 13, nullptr, 10));
    } else {
      break;
    }
  }
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: zavu_syncfs [--fail-dir-syncs] [--torn-tails=SEED] IMAGE MOUNTPOINT\n");
    return 1;
  }
  const std::filesystem::path image = argv[1];
  const fuse_ino_t root = new_node(S_IFDIR | 0755, getuid(), getgid());
  struct stat image_info {};
  std::error_code error;
  if (stat(image.c_str(), &image_info) != 0 || !S_ISDIR(image_info.st_mode)) {
    std::fprintf(stderr, "zavu_syncfs: %s is not a directory\n", argv[1]);
    return 1;
  }
  node_of(root)->mode = image_info.st_mode;
  node_of(root)->uid = image_info.st_uid;
  node_of(root)->gid = image_info.st_gid;
  if (!load(image, root)) {
    std::fprintf(stderr, "zavu_syncfs: cannot read %s\n", argv[1]);
    return 1;
  }

  fuse_lowlevel_ops ops{};
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsync;
  ops.statfs = op_statfs;
  ops.create = op_create;
  ops.fallocate = op_fallocate;

  char program[] = "zavu_syncfs";
  char option[] = "-o";
  char options[] = "default_permissions,fsname=zavu_syncfs,subtype=syncfs";
  char* fuse_argv[] = {program, option, options, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);  // what parsing the options allocated
  if (session == nullptr) {
    std::fprintf(stderr, "zavu_syncfs: cannot start a FUSE session\n");
    return 2;
  }
  if (pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "zavu_syncfs: cannot make a pipe\n");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_power_loss;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (fuse_session_mount(session, argv[2]) != 0) {
    std::fprintf(stderr, "zavu_syncfs: cannot mount on %s (is /dev/fuse there, and are we root?)\n",
                 argv[2]);
    fuse_session_destroy(session);
    return 2;
  }
  std::printf("mounted\n");
  std::fflush(stdout);
  serve();
  power_lost = 1;
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  session = nullptr;

  // The durable tree goes beside the image first, then takes its place.
  const std::filesystem::path next = image.string() + ".next";
  std::filesystem::remove_all(next, error);
  std::map<fuse_ino_t, std::string> seen;
  if (mkdir(next.c_str(), node_of(root)->mode & 07777) != 0 || !save(next, root, &seen)) {
    std::fprintf(stderr, "zavu_syncfs: cannot write the durable state to %s\n", next.c_str());
    return 1;
  }
  std::filesystem::remove_all(image, error);
  if (error || rename(next.c_str(), image.c_str()) != 0) {
    std::fprintf(stderr, "zavu_syncfs: cannot replace %s\n", argv[1]);
    return 1;
  }
  return 0;
}
