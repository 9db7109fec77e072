#pragma once

// Content held in memory behind the gateway's content interface, for the
// gateway's tests and its load benchmark: files, directories, files of a
// generated pattern that take no memory, and nodes marked as missing from the
// store. CIDs hold SHA-256 digests of a serial number, so they parse like any
// CID but name nothing real; version 0 unless a file is asked for as a
// version 1 raw block.
//
// Building (add_*, drop, fail_reads_after) is for one thread before the
// gateway starts; serving (through `content()`) is then safe from many.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zavu/gateway/content.h"

class FakeContent {
 public:
  FakeContent();

  // add_file stores `bytes` as a file and returns its CID text: version 0,
  // or version 1 with the raw codec when `version` is 1.
  std::string add_file(std::string bytes, int version = 0);

  // add_pattern_file makes a file of `size` bytes whose byte i is i % 251,
  // generated when read, and returns its CID text.
  std::string add_pattern_file(std::uint64_t size);

  // add_directory makes a directory of (name, CID text) entries, kept in the
  // order given, and returns its CID text. Every CID must have been made by
  // this source.
  std::string add_directory(const std::vector<std::pair<std::string, std::string>>& entries);

  // drop marks the node `cid` as not in the local store.
  void drop(const std::string& cid);

  // fail_reads_after makes every read of the file `cid` that reaches past
  // byte `offset` fail.
  void fail_reads_after(const std::string& cid, std::uint64_t offset);

  // trims counts the calls of the interface's trim (a file response whose
  // client stopped reading for a while); the fake holds nothing to free.
  unsigned trims() const { return trims_.load(); }

  // reads counts the calls of the interface's read.
  unsigned reads() const { return reads_.load(); }

  // hold_while_open makes the file `cid` report `bytes` held for its next
  // read (the interface's held), as a file of wide nodes would.
  void hold_while_open(const std::string& cid, std::size_t bytes);

  // The interface the gateway uses; its `source` is this object.
  const GatewayContent& content() const { return interface_; }

  // The bytes of a pattern file from `offset`, for comparing what was served.
  static std::string pattern(std::uint64_t offset, std::size_t sz);
  // pattern_into writes those bytes to buf[sz].
  static void pattern_into(std::uint64_t offset, unsigned char* buf, std::size_t sz);

  struct Node {
    GatewayNodeKind kind = GATEWAY_NODE_FILE;
    int version = 0;
    std::uint64_t codec = 0;
    std::string multihash;  // the CID's multihash, 34 bytes
    std::string cid_text;   // the CID in its version's own base
    std::string bytes;
    bool generated = false;  // bytes come from pattern()
    std::uint64_t size = 0;
    std::vector<std::pair<std::string, std::string>> entries;  // name, child CID text
    bool missing = false;
    std::uint64_t fail_after = UINT64_MAX;
    std::size_t held = 0;  // what a node of it reports held after a read
  };

 private:
  Node& add(Node node);

  std::map<std::string, std::unique_ptr<Node>> nodes_;  // by CID text
  std::uint64_t serial_ = 0;
  GatewayContent interface_{};
  mutable std::atomic<unsigned> trims_{0};
  mutable std::atomic<unsigned> reads_{0};

  friend struct FakeContentAccess;
};
