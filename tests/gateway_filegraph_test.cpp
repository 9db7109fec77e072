// The gateway over real file graphs: content imported by the file graph's
// importer into a block store held in memory, served through the file graph
// content, read back through a socket. The CIDs are the file graph's worked
// examples, made with an independent implementation.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "filegraph_memory_store.h"
#include "http_client.h"
#include "repo_fixture.h"
#include "zavu/filegraph/importer.h"
#include "zavu/filegraph/reader.h"
#include "zavu/gateway/filegraph_content.h"
#include "zavu/gateway/gateway.h"

namespace {

std::string pattern(std::size_t offset, std::size_t sz) {
  std::string out(sz, '\0');
  for (std::size_t i = 0; i < sz; ++i) out[i] = static_cast<char>((offset + i) % 251);
  return out;
}

CidBinary cid_from_text(const std::string& text) {
  CidBinary cid{};
  EXPECT_EQ(cid_binary_from_text(text.data(), text.size(), &cid, nullptr), 1) << text;
  return cid;
}

std::string key_of(const std::string& text) {
  const CidBinary cid = cid_from_text(text);
  return MemoryStore::key(&cid);
}

// The worked examples of the file graph's format.
constexpr const char* kExampleDir = "QmXkTnW5GXvuY5XSLmGaSZkcHKAPc1zTdK5rz1TCe6zuAS";
constexpr const char* kZavuFile = "Qmf81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V";
constexpr const char* kMillion = "QmVUbzigHKQR2y8wSt2KwZp92AC9Utfms5nEUHwttK4Yq9";

class GatewayFilegraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // example/a.txt and example/sub/pattern.bin, then a file of its own.
    const std::string root = dir_ / "example";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(root + "/a.txt", "zavu\n"));
    ASSERT_TRUE(write_file(root + "/sub/pattern.bin", pattern(0, 300000)));
    ASSERT_TRUE(write_file(dir_ / "million.bin", pattern(0, 1000000)));

    FilegraphImportOptions options{};
    filegraph_import_options_default(&options);
    options.recursive = 1;
    filegraph_store_ = memory_.store();
    for (const auto& [path, expected] :
         {std::pair{root, kExampleDir}, std::pair{dir_ / "million.bin", kMillion}}) {
      FilegraphImported imported{};
      OsError error{};
      ASSERT_EQ(filegraph_import_path(&options, &filegraph_store_, path.c_str(), nullptr, &imported,
                                      &error),
                1)
          << error.message;
      ASSERT_STREQ(cid_binary_text(&imported.cid).text, expected);
    }

    gateway_filegraph_content(&filegraph_store_, &content_);
    GatewayOptions gateway_options{};
    gateway_options.listen_address = "/ip4/127.0.0.1/tcp/0";
    OsError error{};
    ASSERT_EQ(gateway_start(&gateway_options, &content_, &server_, &error), 1) << error.message;
    port_ = gateway_port(server_);
  }
  void TearDown() override { gateway_stop(server_, GATEWAY_STOP_GRACE_MS); }

  HttpResponse get(const std::string& target, const std::vector<std::string>& headers = {}) {
    std::optional<HttpResponse> response = http_request(port_, "GET", target, headers);
    EXPECT_TRUE(response.has_value()) << target;
    return response.value_or(HttpResponse{});
  }

  // The store key of leaf `i` of the million-byte file, whose root links
  // four; empty when the root is not as expected.
  std::string million_leaf_key(std::size_t i) {
    FilegraphLoaded loaded{};
    const CidBinary root = cid_from_text(kMillion);
    std::string key;
    EXPECT_EQ(filegraph_load(&filegraph_store_, &root, &loaded, nullptr), 1);
    EXPECT_EQ(loaded.block.node.link_cnt, 4u);
    if (loaded.block.node.link_cnt == 4) {
      const FilegraphLink& link = loaded.block.node.links[i];
      key.assign(reinterpret_cast<const char*>(link.cid), link.cid_sz);
    }
    filegraph_loaded_free(&loaded);
    return key;
  }

  TempDir dir_;
  MemoryStore memory_;
  FilegraphStore filegraph_store_{};
  GatewayContent content_{};
  GatewayServer* server_ = nullptr;
  std::uint16_t port_ = 0;
};

TEST_F(GatewayFilegraphTest, FilesAndDirectoriesOfTheWorkedExample) {
  const std::string dir = std::string("/zavu/") + kExampleDir;
  const HttpResponse listing = get(dir + "/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("ETag").value_or(""), std::string("\"") + kExampleDir + "\"");
  EXPECT_NE(listing.body.find("href=\"./a.txt\""), std::string::npos);
  EXPECT_NE(listing.body.find("href=\"./sub/\""), std::string::npos);
  // a.txt's 5 bytes, as `zavu ls` shows them, not the 13 of its block.
  EXPECT_NE(listing.body.find("<bdi>a.txt</bdi></a></td><td class=\"size\" title=\"5 bytes\">5 B<"),
            std::string::npos)
      << listing.body;
  EXPECT_NE(listing.body.find("<tr class=\"dir\"><td class=\"name\"><a href=\"./sub/\">"),
            std::string::npos);
  EXPECT_NE(listing.body.find(std::string("href=\"/zavu/") + kZavuFile + "\""), std::string::npos);

  const HttpResponse a = get(dir + "/a.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "zavu\n");
  EXPECT_EQ(a.header("ETag").value_or(""), std::string("\"") + kZavuFile + "\"");
  EXPECT_EQ(a.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(get(std::string("/zavu/") + kZavuFile).body, "zavu\n");

  EXPECT_EQ(get(dir + "/sub").status, 301);
  const HttpResponse sub = get(dir + "/sub/");
  EXPECT_EQ(sub.status, 200);
  EXPECT_NE(sub.body.find("href=\"./pattern.bin\""), std::string::npos);

  const HttpResponse bin = get(dir + "/sub/pattern.bin");
  EXPECT_EQ(bin.status, 200);
  EXPECT_EQ(bin.header("Content-Length").value_or(""), "300000");
  EXPECT_TRUE(bin.body == pattern(0, 300000));
}

TEST_F(GatewayFilegraphTest, RangesAcrossLeavesAndBackwards) {
  const std::string million = std::string("/zavu/") + kMillion;  // leaves of 262,144 bytes
  struct Case {
    const char* range;
    std::size_t first, length;
  };
  const Case cases[] = {
      {"bytes=262140-262150", 262140, 11},  // across the first leaf boundary
      {"bytes=786432-786431", 0, 1000000},  // invalid: the whole
      {"bytes=700000-", 700000, 300000},    // into the last leaf
      {"bytes=-5", 999995, 5},
      {"bytes=0-0", 0, 1},
      {"bytes=524288-786432", 524288, 262145},  // exactly the third leaf and one more byte
  };
  for (const Case& c : cases) {
    const HttpResponse response = get(million, {std::string("Range: ") + c.range});
    ASSERT_EQ(response.body.size(), c.length) << c.range;
    EXPECT_TRUE(response.body == pattern(c.first, c.length)) << c.range;
  }
  EXPECT_EQ(get(million, {"Range: bytes=1000000-"}).status, 416);
}

// A file's walk starts from the root block that resolving the path loaded:
// each block a request needs is fetched once.
TEST_F(GatewayFilegraphTest, EachBlockIsFetchedOnce) {
  const std::string dir = std::string("/zavu/") + kExampleDir;
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int gets;
    const char* why;
  };
  const Case cases[] = {
      {dir + "/a.txt", {}, 2, "the directory, then the file's one block"},
      {std::string("/zavu/") + kMillion, {}, 5, "the root, then its four leaves"},
      {dir + "/",
       {},
       3,
       "the directory (index.html is looked for in it as fetched), then each entry's block for "
       "its kind and size"},
      {dir + "/sub/pattern.bin",
       {"Range: bytes=262144-262147"},
       4,
       "two directories, the root, then its second leaf"},
  };
  const auto gets = [this] {
    const std::lock_guard lock(memory_.mutex);  // the gateway's threads count them
    return memory_.gets;
  };
  for (const Case& c : cases) {
    const int before = gets();
    const HttpResponse response = get(c.target, c.headers);
    EXPECT_LT(response.status, 300) << c.why;
    EXPECT_EQ(gets() - before, c.gets) << c.why;
  }
}

// What a fetching content asked of its stores: the stores opened, those
// made to read ahead, the blocks asked ahead of which, and those closed.
struct FetchRecord {
  const FilegraphStore* store = nullptr;  // every store opened reads this
  std::mutex mutex;
  std::size_t opens = 0;  // stores 1, 2, ...
  std::vector<std::uintptr_t> read_ahead;
  std::vector<std::pair<std::uintptr_t, std::string>> ahead;  // store, block key
  std::vector<std::uintptr_t> closes;
};

const FilegraphStore* record_open(void* ctx, void** handle, OsError*) {
  auto* record = static_cast<FetchRecord*>(ctx);
  const std::lock_guard lock(record->mutex);
  *handle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(++record->opens));
  return record->store;
}

void record_read_ahead(void* ctx, void* handle) {
  auto* record = static_cast<FetchRecord*>(ctx);
  const std::lock_guard lock(record->mutex);
  record->read_ahead.push_back(reinterpret_cast<std::uintptr_t>(handle));
}

void record_ahead(void* ctx, void* handle, const CidBinary* cids, std::size_t cnt) {
  auto* record = static_cast<FetchRecord*>(ctx);
  const std::lock_guard lock(record->mutex);
  for (std::size_t i = 0; i < cnt; ++i)
    record->ahead.emplace_back(reinterpret_cast<std::uintptr_t>(handle),
                               MemoryStore::key(&cids[i]));
}

void record_close(void* ctx, void* handle) {
  auto* record = static_cast<FetchRecord*>(ctx);
  const std::lock_guard lock(record->mutex);
  record->closes.push_back(reinterpret_cast<std::uintptr_t>(handle));
}

// Each response reads through a store of its own, the one its walk used,
// closed once it is done: a whole file's made to read ahead, with every
// leaf asked ahead; a range's (and a HEAD's) reading nothing ahead but the
// leaves of its bytes.
TEST_F(GatewayFilegraphTest, EachResponseFetchesWhatItsBytesNeed) {
  std::vector<std::string> leaves;
  for (std::size_t i = 0; i < 4; ++i) leaves.push_back(million_leaf_key(i));
  const std::string file = std::string("/zavu/") + kMillion;
  struct Case {
    const char* method;
    std::vector<std::string> headers;
    bool read_ahead;
    std::vector<std::size_t> ahead;  // the leaves asked ahead
    const char* why;
  };
  const Case cases[] = {
      {"GET", {}, true, {0, 1, 2, 3}, "the whole file"},
      {"GET", {"Range: bytes=0-"}, true, {0, 1, 2, 3}, "a range of the whole file"},
      {"GET", {"Range: bytes=600000-600099"}, false, {2}, "100 bytes in the third leaf"},
      {"GET", {"Range: bytes=262100-262200"}, false, {0, 1}, "across the first two leaves"},
      {"GET", {"Range: bytes=-100"}, false, {3}, "the last 100 bytes"},
      {"HEAD", {}, false, {0}, "a HEAD, which reads the first bytes for the type"},
  };
  FetchRecord record;
  record.store = &filegraph_store_;
  const GatewayFilegraphFetch fetch{&record, record_open, record_read_ahead, record_ahead,
                                    record_close};
  GatewayContent fetching{};
  gateway_filegraph_content_fetching(&fetch, &fetching);
  for (const Case& c : cases) {
    gateway_stop(server_, GATEWAY_STOP_GRACE_MS);
    server_ = nullptr;
    record.opens = 0;
    record.read_ahead.clear();
    record.ahead.clear();
    record.closes.clear();
    GatewayOptions options{};
    options.listen_address = "/ip4/127.0.0.1/tcp/0";
    OsError error{};
    ASSERT_EQ(gateway_start(&options, &fetching, &server_, &error), 1) << error.message;
    const std::optional<HttpResponse> response =
        http_request(gateway_port(server_), c.method, file, c.headers);
    ASSERT_TRUE(response.has_value()) << c.why;
    EXPECT_LT(response->status, 300) << c.why;
    gateway_stop(server_, GATEWAY_STOP_GRACE_MS);  // every response released
    server_ = nullptr;
    EXPECT_EQ(record.opens, 1u) << c.why;
    EXPECT_EQ(record.read_ahead,
              c.read_ahead ? std::vector<std::uintptr_t>{1} : std::vector<std::uintptr_t>{})
        << c.why;
    std::vector<std::pair<std::uintptr_t, std::string>> ahead;
    for (const std::size_t leaf : c.ahead) ahead.emplace_back(1, leaves[leaf]);
    EXPECT_EQ(record.ahead, ahead) << c.why;
    EXPECT_EQ(record.closes, std::vector<std::uintptr_t>{1}) << c.why << ": closed once";
  }
}

// A trimmed file holds nothing and reads on where it was, from a walk it
// starts again: what lets the gateway free an idle response's blocks.
TEST_F(GatewayFilegraphTest, ATrimmedFileHoldsNothingAndReadsOn) {
  const CidBinary root = cid_from_text(kMillion);
  GatewayNode node{};
  ASSERT_EQ(content_.resolve(content_.source, &root, nullptr, 0, &node, nullptr),
            GATEWAY_CONTENT_OK);
  std::string read;
  unsigned char buf[100000];
  for (std::uint64_t at = 0; at < node.size;) {
    std::size_t got = 0;
    ASSERT_EQ(content_.read(content_.source, &node, at, buf, sizeof buf, &got, nullptr),
              GATEWAY_CONTENT_OK);
    // The root and the leaf being read, which is larger than the piece.
    EXPECT_GT(content_.held(content_.source, &node), sizeof buf) << at;
    content_.trim(content_.source, &node);
    EXPECT_EQ(content_.held(content_.source, &node), 0u) << at;
    read.append(reinterpret_cast<const char*>(buf), got);
    at += got;
  }
  EXPECT_TRUE(read == pattern(0, node.size));
  content_.trim(content_.source, &node);  // twice in a row, and then released
  content_.trim(content_.source, &node);
  content_.release(content_.source, &node);
}

// A read that failed for a missing block leaves the node readable: once the
// block is back, the same read gives the right bytes, whether it went on
// from the previous piece or seeked.
TEST_F(GatewayFilegraphTest, AReadAfterAFailedOneStartsTheWalkAgain) {
  const CidBinary root = cid_from_text(kMillion);
  const std::string third_leaf = million_leaf_key(2);
  ASSERT_FALSE(third_leaf.empty());
  const std::string third_block = memory_.blocks[third_leaf];
  struct Case {
    std::uint64_t before;  // one byte read first, from a leaf still there
    std::uint64_t at;      // then 10 bytes from here, into the third leaf
    const char* why;
  };
  const Case cases[] = {
      {262144, 2 * 262144 - 5, "on from the second leaf"},
      {0, 600000, "a seek into the third leaf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GatewayNode node{};
    ASSERT_EQ(content_.resolve(content_.source, &root, nullptr, 0, &node, nullptr),
              GATEWAY_CONTENT_OK);
    unsigned char buf[10];
    std::size_t got = 0;
    ASSERT_EQ(content_.read(content_.source, &node, c.before, buf, 1, &got, nullptr),
              GATEWAY_CONTENT_OK);
    memory_.blocks.erase(third_leaf);
    EXPECT_EQ(content_.read(content_.source, &node, c.at, buf, sizeof buf, &got, nullptr),
              GATEWAY_CONTENT_NOT_LOCAL);
    memory_.blocks[third_leaf] = third_block;
    ASSERT_EQ(content_.read(content_.source, &node, c.at, buf, sizeof buf, &got, nullptr),
              GATEWAY_CONTENT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), got), pattern(c.at, sizeof buf));
    content_.release(content_.source, &node);
  }
}

TEST_F(GatewayFilegraphTest, MissingAndMalformedBlocks) {
  const std::string dir = std::string("/zavu/") + kExampleDir;
  // The million-byte file's root links its four leaves; drop the third.
  const std::string third_leaf = million_leaf_key(2);
  ASSERT_FALSE(third_leaf.empty());
  memory_.blocks.erase(third_leaf);
  const HttpResponse cut = get(std::string("/zavu/") + kMillion);
  EXPECT_EQ(cut.status, 200);  // the first bytes were there when the status went out
  EXPECT_EQ(cut.body.size(), 2u * 262144);
  EXPECT_TRUE(cut.body == pattern(0, 2 * 262144));
  const HttpResponse late = get(std::string("/zavu/") + kMillion, {"Range: bytes=600000-600009"});
  EXPECT_EQ(late.status, 404);
  EXPECT_NE(late.body.find("is not in the local store"), std::string::npos) << late.body;

  const HttpResponse under_file = get(dir + "/a.txt/x");
  EXPECT_EQ(under_file.status, 404);
  EXPECT_NE(under_file.body.find("'a.txt' is not a directory"), std::string::npos)
      << under_file.body;

  memory_.blocks.erase(key_of(kZavuFile));
  const HttpResponse gone = get(dir + "/a.txt");
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find(std::string("block ") + kZavuFile + " is not in the local store"),
            std::string::npos)
      << gone.body;
  // The directory is still listed: the entry whose block is gone with the
  // size its directory records, and no kind.
  const HttpResponse listed = get(dir + "/");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("<tr><td class=\"name\"><a href=\"./a.txt\"><bdi>a.txt</bdi></a></td>"
                             "<td class=\"size\" title=\"13 bytes\">"),
            std::string::npos)
      << listed.body;

  // The reasons are the file graph's resolver's, as the commands give them.
  EXPECT_EQ(get(dir + "/nope").status, 404);
  EXPECT_NE(get(dir + "/nope").body.find("no entry 'nope'"), std::string::npos);
  EXPECT_EQ(get(dir + "/a.txt/x").status, 404);

  memory_.blocks[key_of(kExampleDir)] = "not a protobuf node";
  const HttpResponse bad = get(dir + "/");
  EXPECT_EQ(bad.status, 502);
  EXPECT_NE(bad.body.find(std::string("block ") + kExampleDir + " is malformed"), std::string::npos)
      << bad.body;

  memory_.blocks.erase(key_of(kExampleDir));
  EXPECT_NE(get(dir + "/").body.find("is not in the local store"), std::string::npos);
}

TEST_F(GatewayFilegraphTest, AListingReadsABoundedAmountOfItsEntriesBlocks) {
  // 100 entries that all name one file node of 1 MB: a listing reads 64 MiB
  // of them for their kinds and sizes, and lists the rest as recorded.
  const CidBinary big = fake_cid(0x61);
  const std::size_t big_sz =
      put_node(&memory_, big, FILEGRAPH_TYPE_FILE, {}, std::string(1000000, 'x'));
  std::vector<CraftedLink> entries;
  for (int i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    entries.push_back({big, name, 7, 7});
  }
  const CidBinary dir = fake_cid(0x62);
  put_node(&memory_, dir, FILEGRAPH_TYPE_DIRECTORY, entries);
  const int before = memory_.gets;
  const HttpResponse listing = get(std::string("/zavu/") + cid_binary_text(&dir).text + "/");
  EXPECT_EQ(listing.status, 200);
  const int read = static_cast<int>((std::size_t{64} << 20) / big_sz) + 1;  // up to the budget
  EXPECT_EQ(memory_.gets - before, 1 + read);
  const auto row_of = [&](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    const std::size_t at = listing.body.find(std::string("<bdi>") + name + "</bdi>");
    const std::size_t row = listing.body.rfind("<tr", at);
    return listing.body.substr(row, at - row);
  };
  EXPECT_NE(row_of(0).find("class=\"file\""), std::string::npos);
  EXPECT_NE(row_of(read - 1).find("class=\"file\""), std::string::npos);
  EXPECT_EQ(row_of(read).find("class=\"file\""), std::string::npos) << row_of(read);
  EXPECT_NE(listing.body.find("title=\"1000000 bytes\""), std::string::npos);
  EXPECT_NE(listing.body.find("title=\"7 bytes\""), std::string::npos);
}

// Kinds of node the file graph knows but does not read are the gateway's
// 501, not content at fault.
TEST_F(GatewayFilegraphTest, KindsItCannotServeAreNotImplemented) {
  for (const int type : {FILEGRAPH_TYPE_METADATA, FILEGRAPH_TYPE_SHARDED_DIRECTORY}) {
    SCOPED_TRACE(type);
    const CidBinary cid = fake_cid(static_cast<unsigned char>(0x40 + type));
    put_node(&memory_, cid, type, {});
    const HttpResponse response = get(std::string("/zavu/") + cid_binary_text(&cid).text + "/");
    EXPECT_EQ(response.status, 501) << response.body;
    EXPECT_NE(response.body.find("not supported"), std::string::npos) << response.body;
    EXPECT_EQ(response.body.find("malformed"), std::string::npos) << response.body;
  }
}

}  // namespace
