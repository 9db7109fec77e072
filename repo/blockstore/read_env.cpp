#include "repo/blockstore/read_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// A table file read with pread. The descriptor stays open as long as
// LevelDB's table cache keeps the file (Options::max_open_files bounds it).
class PreadFile final : public leveldb::RandomAccessFile {
 public:
  PreadFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~PreadFile() override { close(fd_); }

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    size_t done = 0;
    while (done < n) {
      const ssize_t got = pread(fd_, scratch + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        *result = leveldb::Slice(scratch, 0);
        return leveldb::Status::IOError(name_, std::strerror(errno));
      }
      if (got == 0) break;  // end of file: LevelDB checks the length it got
      done += static_cast<size_t>(got);
    }
    *result = leveldb::Slice(scratch, done);
    return leveldb::Status::OK();
  }

 private:
  std::string name_;
  int fd_;
};

class ReadEnv final : public leveldb::EnvWrapper {
 public:
  ReadEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

  leveldb::Status NewRandomAccessFile(const std::string& name,
                                      leveldb::RandomAccessFile** result) override {
    *result = nullptr;
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == ENOENT) return leveldb::Status::NotFound(name, std::strerror(error));
      return leveldb::Status::IOError(name, std::strerror(error));
    }
    *result = new PreadFile(name, fd);
    return leveldb::Status::OK();
  }
};

class QuietLogger final : public leveldb::Logger {
 public:
  void Logv(const char* /*format*/, std::va_list /*ap*/) override {}
};

}  // namespace

leveldb::Logger* blockstore_quiet_logger() {
  static QuietLogger* const logger = new QuietLogger;
  return logger;
}

leveldb::Env* blockstore_read_env() {
  // Never destroyed: databases may be closed by static destructors elsewhere.
  static ReadEnv* const env = new ReadEnv;
  return env;
}
