#include "zavu/os/dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "os/parent_dir.h"

int os_dir_sync(const char* path, OsError* opt_error) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory this user may write but not read cannot be opened to be
  // synced by this user at all.
  if (fd < 0 && errno == EACCES) return 1;
  if (fd < 0) {
    os_error_set_errno(opt_error, errno, "cannot open %s to sync it", path);
    return 0;
  }
  // EINVAL and EROFS: a file system that does not sync directories (or
  // cannot be written) has nothing to put on disk.
  const bool synced = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
  const int saved = errno;
  close(fd);
  if (!synced) {
    os_error_set_errno(opt_error, saved, "cannot sync %s", path);
    return 0;
  }
  return 1;
}

int os_dir_make(const char* path, mode_t mode, int* opt_created, OsError* opt_error) {
  const bool created = mkdir(path, mode) == 0;
  if (opt_created != nullptr) *opt_created = created ? 1 : 0;
  if (!created) {
    const int saved = errno;
    struct stat info {};
    if (saved != EEXIST || stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) {
      os_error_set_errno(opt_error, saved, "cannot create %s", path);
      return 0;
    }
  }
  // The parent of "a/b/" is "a".
  std::string name(path);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  char* parent = os_parent_dir(name.c_str());
  if (parent == nullptr) {
    os_error_set_errno(opt_error, ENOMEM, "cannot sync the directory holding %s", path);
    return 0;
  }
  OsError sync_error{};
  // A directory found here may be another's whose parent is not ours to
  // report on: for it the sync is a courtesy, its failure not this call's.
  const bool synced = os_dir_sync(parent, &sync_error) == 1 || !created;
  std::free(parent);
  if (!synced && opt_error != nullptr) *opt_error = sync_error;
  return synced ? 1 : 0;
}
