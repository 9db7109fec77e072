// `zavu daemon` end to end: a repository made by `zavu init` in a scratch
// directory, content added with `zavu add`, the daemon started on a free
// port, every behaviour of the gateway checked through a socket (and once
// with curl, a client that is not ours), then a clean stop on SIGTERM.
// Sections of RFC 9110 are named where a behaviour comes from them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "http_client.h"
#include "repo_fixture.h"
#include "run_process.h"

namespace {

const std::string kTool = ZAVU_TOOL_PATH;

std::string pattern(std::size_t sz) {
  std::string out(sz, '\0');
  for (std::size_t i = 0; i < sz; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "node";
    const ProcessResult init = zavu({"init", "--bits", "1024"});
    ASSERT_EQ(init.exit_status, 0) << init.err;

    // The gateway on any free port, with headers and a root redirect.
    const std::string config_path = root_ + "/config";
    nlohmann::json config = nlohmann::json::parse(read_file(config_path).value());
    config["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/0";
    config["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/0";
    // A test node dials no one and listens for peers on loopback only.
    config["Addresses"]["Swarm"] = {"/ip4/127.0.0.1/tcp/0"};
    config["Bootstrap"] = nlohmann::json::array();
    config["Gateway"]["HTTPHeaders"]["X-Node-Header"] = {"from the config"};
    config["Gateway"]["RootRedirect"] = "/zavu/elsewhere/";
    ASSERT_TRUE(write_file(config_path, config.dump(2)));

    const std::string site = dir_ / "sample";
    ASSERT_EQ(mkdir(site.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((site + "/www").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(site + "/hello.txt", "hello from the store\n"));
    ASSERT_TRUE(write_file(site + "/a <b> & 'c'.txt", "odd name\n"));
    ASSERT_TRUE(write_file(site + "/www/index.html", "<!doctype html><title>www</title>"));
    ASSERT_TRUE(write_file(site + "/picture", std::string("\x89PNG\r\n\x1a\n", 8) + "rest"));
    ASSERT_TRUE(write_file(site + "/big.bin", pattern(3000000)));
    const ProcessResult add = zavu({"add", "-r", "-Q", site});
    ASSERT_EQ(add.exit_status, 0) << add.err;
    root_cid_ = add.out.substr(0, add.out.find('\n'));
    ASSERT_FALSE(root_cid_.empty());

    daemon_.start(kTool, root_);
    ASSERT_TRUE(daemon_.wait_for("daemon ready")) << daemon_.out;
    const std::string marker = "gateway listening on http://127.0.0.1:";
    const std::size_t at = daemon_.out.find(marker);
    ASSERT_NE(at, std::string::npos) << daemon_.out;
    port_ = static_cast<std::uint16_t>(std::stoi(daemon_.out.substr(at + marker.size())));
    ASSERT_NE(port_, 0);
    EXPECT_LT(at, daemon_.out.find("daemon ready"));
  }

  ProcessResult zavu(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return run_process(args, {"ZAVU_PATH=" + root_});
  }

  HttpResponse get(const std::string& target, const std::vector<std::string>& headers = {},
                   const std::string& method = "GET") {
    std::optional<HttpResponse> response = http_request(port_, method, target, headers);
    EXPECT_TRUE(response.has_value()) << method << " " << target;
    return response.value_or(HttpResponse{});
  }

  std::string at(const std::string& path) { return "/zavu/" + root_cid_ + path; }

  TempDir dir_;
  std::string root_;
  std::string root_cid_;
  DaemonProcess daemon_;
  std::uint16_t port_ = 0;
};

TEST_F(DaemonTest, ServesTheStoreAndStopsCleanly) {
  // Files, with the headers of every response and the configured ones.
  const HttpResponse hello = get(at("/hello.txt"));
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello from the store\n");
  EXPECT_EQ(hello.header("Content-Length").value_or(""), "21");
  EXPECT_EQ(hello.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(hello.header("Cache-Control").value_or(""), "public, max-age=29030400, immutable");
  EXPECT_EQ(hello.header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(hello.header("Access-Control-Allow-Origin").value_or(""), "*");
  EXPECT_EQ(hello.header("X-Node-Header").value_or(""), "from the config");
  const std::string etag = hello.header("ETag").value_or("");
  ASSERT_EQ(etag.size(), 48u) << etag;  // a version 0 CID in quotes
  EXPECT_EQ(get(at("/picture")).header("Content-Type").value_or(""), "image/png");
  EXPECT_TRUE(get(at("/big.bin")).body == pattern(3000000));

  // HEAD: the same header fields, no body (RFC 9110 §9.3.2).
  {
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.send("HEAD " + at("/big.bin") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::optional<HttpResponse> head = connection.read_response(true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->header("Content-Length").value_or(""), "3000000");
    ASSERT_TRUE(connection.send("GET " + at("/hello.txt") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::optional<HttpResponse> next = connection.read_response();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "hello from the store\n");
  }

  // The listing, with escaped names and links that work; index.html; the
  // redirect to the trailing slash (RFC 9110 §15.4.2).
  const HttpResponse listing = get(at("/"));
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("a &lt;b&gt; &amp; &#39;c&#39;.txt"), std::string::npos);
  const std::string href = "./a%20%3Cb%3E%20%26%20%27c%27.txt";
  EXPECT_NE(listing.body.find("href=\"" + href + "\""), std::string::npos);
  EXPECT_EQ(get(at("/") + href.substr(2)).body, "odd name\n");
  EXPECT_EQ(get(at("/www/")).body, "<!doctype html><title>www</title>");
  const HttpResponse moved = get(at("/www"));
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("Location").value_or(""), at("/www/"));
  EXPECT_EQ(get("/").header("Location").value_or(""), "/zavu/elsewhere/");

  // Conditions and ranges: 304 (§13.1.2), 206 (§14.2), 416 (§15.5.17).
  EXPECT_EQ(get(at("/hello.txt"), {"If-None-Match: " + etag}).status, 304);
  const HttpResponse part = get(at("/big.bin"), {"Range: bytes=262140-262149"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range").value_or(""), "bytes 262140-262149/3000000");
  EXPECT_TRUE(part.body == pattern(262150).substr(262140));
  const HttpResponse beyond = get(at("/big.bin"), {"Range: bytes=3000000-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range").value_or(""), "bytes */3000000");

  // Every error status, as plain text with the reason.
  struct Case {
    std::string target;
    std::string method;
    std::vector<std::string> headers;
    int status;
    std::string reason;
  };
  const Case errors[] = {
      {"/zavu/notacid", "GET", {}, 400, "is not a CID"},
      {at("/%zz"), "GET", {}, 400, "bad percent-escape"},
      {at("/missing.txt"), "GET", {}, 404, "no entry 'missing.txt'"},
      {at("/line%0Abreak"), "GET", {}, 404, "no entry 'line\\x0abreak'"},
      {"/zavu/QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG",
       "GET",
       {},
       404,
       "is not in the local store"},
      {at("/hello.txt"), "PUT", {}, 405, "read-only"},
      {at("/hello.txt"), "DELETE", {}, 405, "read-only"},
      {at("/" + std::string(9000, 'x')), "GET", {}, 414, "longer than 8192 bytes"},
      {at("/hello.txt"), "GET", {"X-Big: " + std::string(17000, 'y')}, 431, "more than 16384"},
  };
  for (const Case& c : errors) {
    const HttpResponse response = get(c.target, c.headers, c.method);
    EXPECT_EQ(response.status, c.status) << c.reason;
    EXPECT_EQ(response.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_NE(response.body.find(c.reason), std::string::npos) << response.body;
  }

  // A client that is not ours: curl, when this machine has it.
  if (access("/usr/bin/curl", X_OK) == 0) {
    const ProcessResult curl =
        run_process({"/usr/bin/curl", "-sS", "--fail",
                     "http://127.0.0.1:" + std::to_string(port_) + at("/hello.txt")});
    EXPECT_EQ(curl.exit_status, 0) << curl.err;
    EXPECT_EQ(curl.out, "hello from the store\n");
  }

  // While the daemon runs, commands that need the store go through its API;
  // --offline is refused while the daemon holds the repository.
  const ProcessResult through = zavu({"add", "-Q", dir_ / "sample/hello.txt"});
  EXPECT_EQ(through.exit_status, 0) << through.err;
  EXPECT_EQ(zavu({"cat", through.out.substr(0, through.out.find('\n'))}).out,
            "hello from the store\n");
  const ProcessResult offline = zavu({"--offline", "repo", "stat"});
  EXPECT_EQ(offline.exit_status, 1);
  EXPECT_NE(offline.err.find("in use by the daemon"), std::string::npos) << offline.err;

  // A thousand malformed requests, and the daemon still answers.
  const std::vector<std::string> requests = http_malformed_requests(at("/hello.txt"));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.connected()) << "request " << i;
    connection.send(requests[i]);
    if (i % 10 != 0) connection.read_some(1, 300);
  }
  EXPECT_EQ(get(at("/hello.txt")).body, "hello from the store\n");

  // SIGTERM: a clean stop within a few seconds, exit status 0; the store
  // is free again.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_.stop(SIGTERM, 5000), 0) << daemon_.out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_NE(daemon_.out.find("received SIGTERM, stopping"), std::string::npos) << daemon_.out;
  EXPECT_NE(daemon_.out.find("daemon stopped"), std::string::npos) << daemon_.out;
  EXPECT_EQ(zavu({"cat", root_cid_ + "/hello.txt"}).out, "hello from the store\n");
}

TEST_F(DaemonTest, SigintStopsAnOpenDownload) {
  // A client that asked for the large file and reads nothing does not keep
  // the daemon from stopping.
  HttpConnection stalled(port_);
  ASSERT_TRUE(stalled.send("GET " + at("/big.bin") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(stalled.read_some(100, 2000).empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_.stop(SIGINT, 8000), 0) << daemon_.out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(daemon_.out.find("received SIGINT"), std::string::npos) << daemon_.out;
}

TEST(DaemonRefusalTest, TellsWhyItCannotStart) {
  TempDir dir;
  const std::string root = dir / "node";
  const auto zavu = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return run_process(args, {"ZAVU_PATH=" + root});
  };
  const ProcessResult none = zavu({"daemon"});
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_NE(none.err.find("no zavu repository"), std::string::npos) << none.err;

  ASSERT_EQ(zavu({"init", "--bits", "1024"}).exit_status, 0);
  const std::string config_path = root + "/config";
  nlohmann::json config = nlohmann::json::parse(read_file(config_path).value());
  struct Case {
    const char* address;
    const char* reason;
  };
  const Case cases[] = {
      {"/dns4/localhost/tcp/8080", "'dns4' is not supported"},
      {"/ip4/127.0.0.1/udp/8080", "followed by /tcp/<port>"},
      {"/ip4/127.0.0.1/tcp/99999", "from 0 to 65535"},
      {"/ip4/192.0.2.1/tcp/0", "Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    config["Addresses"]["Gateway"] = c.address;
    ASSERT_TRUE(write_file(config_path, config.dump(2)));
    const ProcessResult refused = zavu({"daemon"});
    EXPECT_EQ(refused.exit_status, 1) << c.address;
    EXPECT_NE(refused.err.find(c.reason), std::string::npos) << c.address << ": " << refused.err;
    EXPECT_NE(refused.err.find("Addresses.Gateway"), std::string::npos) << refused.err;
  }
}

}  // namespace
