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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "http_client.h"
#include "repo_fixture.h"
#include "run_process.h"

namespace {

// The same string is the file to execute and argv[0], both in the background start and in the
// zavu() helpers.
const std::string kTool = ZAVU_TOOL_PATH;

// Byte i depends on its index alone, so a shorter pattern is a prefix of a longer one. The period
// of 251 does not divide any power of two, so content shifted or swapped by whole blocks shows up:
// byte 262144 is 100, not 0 again.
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
    // A test node dials no one, listens for peers on loopback only and sends
    // no multicast.
    config["Addresses"]["Swarm"] = {"/ip4/127.0.0.1/tcp/0"};
    config["Bootstrap"] = nlohmann::json::array();
    config["Discovery"]["MDNS"]["Enabled"] = false;
    config["Gateway"]["HTTPHeaders"]["X-Node-Header"] = {"from the config"};
    config["Gateway"]["RootRedirect"] = "/zavu/elsewhere/";
    // Served by path here; each root's own origin has its test below.
    config["Gateway"]["UseSubdomains"] = false;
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

    start_daemon();
  }

  // Starts the daemon and reads the gateway's port from what it prints.
  void start_daemon() {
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

  // A request without a response is recorded as a failure and yields an empty HttpResponse, so the
  // caller's checks go on without dereferencing an empty optional. ASSERT_TRUE cannot be used in a
  // function that returns a value.
  HttpResponse get(const std::string& target, const std::vector<std::string>& headers = {},
                   const std::string& method = "GET") {
    std::optional<HttpResponse> response = http_request(port_, method, target, headers);
    EXPECT_TRUE(response.has_value()) << method << " " << target;
    return response.value_or(HttpResponse{});
  }

  // `path` starts with a slash, as in at("/www/").
  std::string at(const std::string& path) { return "/zavu/" + root_cid_ + path; }

  TempDir dir_;
  std::string root_;
  std::string root_cid_;
  // Declared after dir_ and so destroyed before it: the daemon is gone before its directory's
  // owner is.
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
    ASSERT_TRUE(connection.send("HEAD " + at("/big.bin") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::optional<HttpResponse> head = connection.read_response(true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->header("Content-Length").value_or(""), "3000000");
    ASSERT_TRUE(
        connection.send("GET " + at("/hello.txt") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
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
  // Those it has not yet seen closed may still count against this address's
  // share of connections (503) for a moment on a loaded machine.
  HttpResponse after = get(at("/hello.txt"));
  for (int tries = 0; after.status == 503 && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = get(at("/hello.txt"));
  }
  EXPECT_EQ(after.body, "hello from the store\n");

  // SIGTERM: a clean stop within a few seconds (well before the 30 s after
  // which an idle connection is closed), exit status 0; the store is free
  // again.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_.stop(SIGTERM, 30000), 0) << daemon_.out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(daemon_.out.find("received SIGTERM, stopping"), std::string::npos) << daemon_.out;
  EXPECT_NE(daemon_.out.find("daemon stopped"), std::string::npos) << daemon_.out;
  EXPECT_EQ(zavu({"cat", root_cid_ + "/hello.txt"}).out, "hello from the store\n");
}

TEST_F(DaemonTest, SigintStopsAnOpenDownload) {
  // A client that asked for the large file and reads nothing does not keep
  // the daemon from stopping.
  HttpConnection stalled(port_);
  ASSERT_TRUE(stalled.send("GET " + at("/big.bin") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_FALSE(stalled.read_some(100, 2000).empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_.stop(SIGINT, 30000), 0) << daemon_.out;
  // Well before the 30 s after which the stalled connection is closed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(daemon_.out.find("received SIGINT"), std::string::npos) << daemon_.out;
}

// The CID `cid` in its version 1 text, as `zavu cid format` prints it.
std::string version_one(const std::string& cid) {
  const ProcessResult formatted = run_process({kTool, "cid", "format", "-v", "1", cid});
  EXPECT_EQ(formatted.exit_status, 0) << formatted.err;
  return formatted.out.substr(0, formatted.out.find('\n'));
}

// A page that reports what it could reach of another root at the URL in
// its fragment: its storage, a file by fetch, and the text of a page in a
// frame.
constexpr const char* kProbePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head><body><pre id="out">running</pre>
<script>
(async () => {
  const other = decodeURIComponent(location.hash.slice(1));
  const seen = {};
  try { localStorage.setItem("k", "v"); seen.storage = "open"; }
  catch (e) { seen.storage = "blocked"; }
  try { seen.fetch = (await (await fetch(other + "secret.txt")).text()).trim(); }
  catch (e) { seen.fetch = "blocked"; }
  const frame = document.createElement("iframe");
  frame.onload = () => {
    try { seen.frame = frame.contentDocument.body.textContent.trim(); }
    catch (e) { seen.frame = "blocked"; }
    document.getElementById("out").textContent =
        `SEEN storage=${seen.storage} fetch=${seen.fetch} frame=${seen.frame} END`;
  };
  frame.src = other + "secret.html";
  document.body.appendChild(frame);
})();
</script></body></html>
)";

class DaemonOriginTest : public DaemonTest {
 protected:
  // Stopped at first, so that the tests can add directories.
  void SetUp() override {
    DaemonTest::SetUp();
    stop();
  }

  void stop() {
    ASSERT_EQ(daemon_.stop(SIGTERM, 30000), 0) << daemon_.out;
    close(daemon_.out_fd);
    daemon_.out_fd = -1;
  }

  // (Re)starts the daemon on the config as `change` leaves it.
  void restart(const std::function<void(nlohmann::json&)>& change) {
    if (daemon_.pid > 0) stop();
    daemon_.out.clear();
    const std::string config_path = root_ + "/config";
    nlohmann::json config = nlohmann::json::parse(read_file(config_path).value());
    change(config);
    ASSERT_TRUE(write_file(config_path, config.dump(2)));
    start_daemon();
  }

  std::string add_directory(const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = dir_ / name;
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const auto& [file, text] : files) EXPECT_TRUE(write_file(dir + "/" + file, text));
    const ProcessResult add = zavu({"add", "-r", "-Q", dir});
    EXPECT_EQ(add.exit_status, 0) << add.err;
    return add.out.substr(0, add.out.find('\n'));
  }

  // GET `target` with the Host field `host` on a connection of its own.
  HttpResponse get_at(const std::string& host, const std::string& target) {
    HttpConnection connection(port_);
    EXPECT_TRUE(connection.send("GET " + target + " HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: close\r\n\r\n"));
    return connection.read_response().value_or(HttpResponse{});
  }
};

TEST_F(DaemonOriginTest, EachRootIsServedOnItsOwnOrigin) {
  // A file as a root: the path gateway sends it to "/" on its origin.
  ASSERT_TRUE(write_file(dir_ / "alone.txt", "a file as a root"));
  const ProcessResult add_file = zavu({"add", "-Q", dir_ / "alone.txt"});
  ASSERT_EQ(add_file.exit_status, 0) << add_file.err;
  const std::string file_label = version_one(add_file.out.substr(0, add_file.out.find('\n')));
  // A config without the key means each root on its own origin.
  restart([](nlohmann::json& c) {
    c["Gateway"].erase("UseSubdomains");
    c["Gateway"]["PublicGateways"] = {"gw.example"};
  });
  const std::string port = std::to_string(port_);
  const std::string label = version_one(root_cid_);
  ASSERT_EQ(label.substr(0, 4), "bafy");
  const struct {
    std::string host;
    std::string target;
    int status;
    std::string location;  // for a redirect
    std::string body;      // a piece of it
  } cases[] = {
      {"127.0.0.1:" + port, at("/hello.txt"), 302,
       "http://" + label + ".zavu.localhost:" + port + "/hello.txt", ""},
      {"localhost:" + port, at("/www/"), 302,
       "http://" + label + ".zavu.localhost:" + port + "/www/", ""},
      {"127.0.0.1:" + port, at(""), 302, "http://" + label + ".zavu.localhost:" + port + "/", ""},
      {"gw.example", at("/a%20b"), 302, "http://" + label + ".zavu.gw.example/a%20b", ""},
      {label + ".zavu.localhost:" + port, "/hello.txt", 200, "", "hello from the store"},
      {label + ".zavu.LOCALHOST:" + port, "/www/", 200, "", "<title>www</title>"},
      {label + ".zavu.gw.example", "/hello.txt", 200, "", "hello from the store"},
      {label + ".zavu.localhost:" + port, "/www", 301, "/www/", ""},
      {label + ".zavu.localhost:" + port, "/nothing", 404, "", "no entry 'nothing'"},
      {"127.0.0.1:" + port, "/zavu/" + file_label, 302,
       "http://" + file_label + ".zavu.localhost:" + port + "/", ""},
      {file_label + ".zavu.localhost:" + port, "/", 200, "", "a file as a root"},
      {file_label + ".zavu.localhost:" + port, "/x/", 404, "", ""},
      // DNS rebinding: a name this node was never told about.
      {"attacker.example:" + port, at("/hello.txt"), 400, "", "is not served here"},
      {label + ".zavu.attacker.example", "/hello.txt", 400, "", "is not served here"},
      {label + ".zavu.127.0.0.1:" + port, "/hello.txt", 400, "", "is not served here"},
      {"localhost:80x", at("/hello.txt"), 400, "", "port that is not a number"},
  };
  for (const auto& c : cases) {
    const HttpResponse response = get_at(c.host, c.target);
    EXPECT_EQ(response.status, c.status) << c.host << " " << c.target << ": " << response.body;
    EXPECT_EQ(response.header("Location").value_or(""), c.location) << c.host << " " << c.target;
    EXPECT_NE(response.body.find(c.body), std::string::npos) << c.host << " " << c.target;
  }
  // On a root's origin, a listing links other CIDs to the path gateway.
  const HttpResponse listing = get_at(label + ".zavu.localhost:" + port, "/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("href=\"http://localhost:" + port + "/zavu/"), std::string::npos)
      << listing.body;
  EXPECT_FALSE(listing.header("Content-Security-Policy").has_value());
}

TEST_F(DaemonOriginTest, AFileServedByPathIsSandboxed) {
  // The fixture serves by path: HTML and SVG get a sandbox of their own.
  const std::string dir =
      add_directory("kinds", {{"a.html", "<p>page</p>"},
                              {"b.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
                              {"c.txt", "text"},
                              {"d.png", "\x89PNG\r\n\x1a\n"},
                              {"e", "<html><p>sniffed"}});
  restart([](nlohmann::json&) {});
  for (const char* name : {"a.html", "b.svg", "e"}) {
    const HttpResponse response = get("/zavu/" + dir + "/" + name);
    EXPECT_EQ(response.status, 200) << name;
    EXPECT_EQ(response.header("Content-Security-Policy").value_or(""), "sandbox") << name;
  }
  for (const char* name : {"c.txt", "d.png"}) {
    EXPECT_FALSE(get("/zavu/" + dir + "/" + name).header("Content-Security-Policy").has_value())
        << name;
  }
}

// The path of a program on PATH, or "".
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// The DOM of `url` once headless Chromium has run its scripts.
std::string browser_dom(const std::string& chromium, const std::string& url) {
  TempDir profile;
  std::vector<std::string> argv = {find_program("timeout"),
                                   "60",
                                   chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path(),
                                   "--virtual-time-budget=10000",
                                   "--dump-dom",
                                   url};
  if (geteuid() == 0) argv.insert(argv.begin() + 4, "--no-sandbox");  // no user namespace for root
  const ProcessResult run = run_process(argv);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return run.out;
}

TEST_F(DaemonOriginTest, InABrowserAPageOfOneRootCannotReadAnother) {
  const std::string chromium = find_program("chromium");
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH: the browser check needs it";
  const std::string probe = add_directory("probe", {{"index.html", kProbePage}});
  const std::string other =
      add_directory("other", {{"secret.txt", "the other root's file"},
                              {"secret.html", "<!doctype html><p>the other root's page</p>"}});
  // What the probe wrote in its <pre>.
  const auto seen = [](const std::string& dom) {
    const std::size_t at = dom.find("<pre id=\"out\">");
    if (at == std::string::npos) return dom;
    const std::size_t from = at + std::string_view("<pre id=\"out\">").size();
    return dom.substr(from, dom.find('<', from) - from);
  };

  // By path (as the fixture serves), every root shares one origin, so each
  // HTML file is sandboxed: its script does not run at all.
  restart([](nlohmann::json&) {});
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(seen(browser_dom(chromium, base + "/zavu/" + probe + "/#/zavu/" + other + "/")),
            "running");

  // Each root on its own origin: storage of its own, and another root's
  // page out of reach; its files too, once the config stops granting every
  // origin (Access-Control-Allow-Origin: *).
  restart([](nlohmann::json& c) {
    c["Gateway"]["UseSubdomains"] = true;
    c["Gateway"]["HTTPHeaders"].erase("Access-Control-Allow-Origin");
  });
  const std::string port = std::to_string(port_);
  const std::string other_origin = "http://" + version_one(other) + ".zavu.localhost:" + port + "/";
  EXPECT_EQ(seen(browser_dom(chromium,
                             "http://127.0.0.1:" + port + "/zavu/" + probe + "/#" + other_origin)),
            "SEEN storage=open fetch=blocked frame=blocked END");

  // The default Access-Control-Allow-Origin: * lets any origin, another
  // root's among them, fetch files (the README says so); pages stay apart.
  restart([](nlohmann::json& c) {
    c["Gateway"]["HTTPHeaders"]["Access-Control-Allow-Origin"] = {"*"};
  });
  const std::string port_now = std::to_string(port_);
  const std::string other_now =
      "http://" + version_one(other) + ".zavu.localhost:" + port_now + "/";
  EXPECT_EQ(seen(browser_dom(chromium,
                             "http://127.0.0.1:" + port_now + "/zavu/" + probe + "/#" + other_now)),
            "SEEN storage=open fetch=the other root's file frame=blocked END");
}

TEST(DaemonBootstrapTest, TheDefaultDocumentationAddressesAreNeverDialed) {
  // The default Bootstrap list is made of documentation addresses, which no
  // node holds: a daemon with it says so and dials none of them. Run in a
  // network namespace of its own holding only loopback, so that nothing
  // could leave this machine if it did dial.
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare(1) for a network namespace of its own";
  }
  TempDir dir;
  const std::string root = dir / "node";
  const auto zavu = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return run_process(args, {"ZAVU_PATH=" + root});
  };
  ASSERT_EQ(zavu({"init", "--bits", "1024"}).exit_status, 0);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"Addresses.Gateway", "/ip4/127.0.0.1/tcp/0"},
           {"Addresses.API", "/ip4/127.0.0.1/tcp/0"}}) {
    ASSERT_EQ(zavu({"config", key, value}).exit_status, 0);
  }
  ASSERT_EQ(zavu({"config", "--json", "Addresses.Swarm", "[\"/ip4/127.0.0.1/tcp/0\"]"}).exit_status,
            0);
  // The daemon runs 1.5 s past "daemon ready" (however long its start takes
  // on a loaded machine), time for a dial to fail and be said, then stops.
  const ProcessResult run =
      run_process({"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                   "ip link set lo up || exit 1\n"
                   "timeout -s KILL 120 \"$0\" daemon >\"$1\" & daemon=$!\n"
                   "tries=0\n"
                   "until grep -q '^daemon ready' \"$1\" || ! kill -0 $daemon 2>/dev/null ||\n"
                   "  [ $tries -ge 600 ]; do sleep 0.1; tries=$((tries + 1)); done\n"
                   "sleep 1.5; kill -TERM $daemon; wait $daemon; cat \"$1\"",
                   kTool, dir / "daemon.out"},
                  {"ZAVU_PATH=" + root});
  if (run.err.find("Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "network namespaces cannot be made here: " << run.err;
  }
  std::size_t skipped = 0;
  for (std::size_t at = run.err.find("which no node holds: not dialed"); at != std::string::npos;
       at = run.err.find("which no node holds: not dialed", at + 1)) {
    ++skipped;
  }
  EXPECT_EQ(skipped, 9u) << run.err;
  EXPECT_EQ(run.err.find("unreachable"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("daemon ready"), std::string::npos) << run.out << run.err;
}

// A page that looks at a listing of its own root, laid out 390 pixels wide
// in a frame, and reports what a reader would see of it.
constexpr const char* kLooksProbe = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>looks</title></head><body><pre id="out">running</pre>
<iframe id="frame" src="listed/deeper/" style="width:390px;height:844px;border:0"></iframe>
<script>
document.getElementById("frame").onload = () => {
  const d = document.getElementById("frame").contentDocument;
  const width = d.documentElement.clientWidth;
  const cids = [...d.querySelectorAll("td.cid code")];
  const seen = {
    title: d.title,
    icon: d.querySelector('link[rel="icon"][href^="data:image/svg+xml"]') !== null,
    crumbs: [...d.querySelectorAll("h1 a")].map((a) => a.getAttribute("href")).join(" "),
    dirs: [...d.querySelectorAll("tr.dir bdi")].map((b) => b.textContent).join(" "),
    sizes: [...d.querySelectorAll("tr.file td.size")].map((t) => t.textContent).join(" "),
    copy: d.querySelectorAll("button.copy").length,
    cids: cids.length,
    inview: cids.every((c) => {
      const r = c.getBoundingClientRect();
      return r.width > 0 && r.left >= 0 && r.right <= width;
    }),
    width,
  };
  document.getElementById("out").textContent =
      "LOOKS " + Object.entries(seen).map(([k, v]) => k + "=" + v).join(";") + " END";
};
</script></body></html>
)";

TEST_F(DaemonOriginTest, InABrowserAListingShowsWhatItShouldOnAPhone) {
  const std::string chromium = find_program("chromium");
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH: the browser check needs it";
  const std::string looks = dir_ / "looks";
  for (const char* d : {"", "/listed", "/listed/deeper", "/listed/deeper/inner"}) {
    ASSERT_EQ(mkdir((looks + d).c_str(), 0700), 0) << d;
  }
  ASSERT_TRUE(write_file(looks + "/index.html", kLooksProbe));
  ASSERT_TRUE(write_file(looks + "/listed/deeper/a.txt", "twelve bytes"));
  ASSERT_TRUE(write_file(looks + "/listed/deeper/b.bin", pattern(300000)));
  ASSERT_TRUE(write_file(looks + "/listed/deeper/inner/x", "x"));
  const ProcessResult add = zavu({"add", "-r", "-Q", looks});
  ASSERT_EQ(add.exit_status, 0) << add.err;
  const std::string root = add.out.substr(0, add.out.find('\n'));
  restart([](nlohmann::json& c) { c["Gateway"].erase("UseSubdomains"); });

  const std::string dom =
      browser_dom(chromium, "http://127.0.0.1:" + std::to_string(port_) + "/zavu/" + root + "/");
  const std::size_t at = dom.find("LOOKS ");
  ASSERT_NE(at, std::string::npos) << dom;
  // The files' own bytes (not their blocks'), the directory marked, the
  // heading's directories linked, a copy button per CID, and every CID in
  // view at 390 pixels.
  EXPECT_EQ(dom.substr(at, dom.find(" END", at) - at),
            "LOOKS title=/zavu/" + version_one(root) +
                "/listed/deeper/;icon=true;crumbs=../../ ../;dirs=inner;sizes=12 B 293.0 "
                "KiB;copy=3;cids=3;inview=true;width=390");
}

// Uses no fixture, since DaemonTest would start a daemon that works. Here `daemon` runs in the
// foreground through run_process and has to exit by itself.
TEST(DaemonRefusalTest, TellsWhyItCannotStart) {
  TempDir dir;
  const std::string root = dir / "node";
  const auto zavu = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return run_process(args, {"ZAVU_PATH=" + root});
  };
  // Nothing has been initialised yet, so `root` holds no repository.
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
  // Each case fails for a different reason: the protocol name, the transport, the port range, and
  // last a well-formed address from a range reserved for documentation, which a machine does not
  // normally own, so the system refuses to bind it.
  const Case cases[] = {
      {"/dns4/localhost/tcp/8080", "'dns4' is not supported"},
      {"/ip4/127.0.0.1/udp/8080", "followed by /tcp/<port>"},
      {"/ip4/127.0.0.1/tcp/99999", "from 0 to 65535"},
      {"/ip4/192.0.2.1/tcp/0", "Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    // The same parsed config is changed and rewritten each time, so the cases differ in the
    // address alone.
    config["Addresses"]["Gateway"] = c.address;
    ASSERT_TRUE(write_file(config_path, config.dump(2)));
    const ProcessResult refused = zavu({"daemon"});
    EXPECT_EQ(refused.exit_status, 1) << c.address;
    EXPECT_NE(refused.err.find(c.reason), std::string::npos) << c.address << ": " << refused.err;
    // Whatever the reason, the message also has to name the setting to correct.
    EXPECT_NE(refused.err.find("Addresses.Gateway"), std::string::npos) << refused.err;
  }
}

}  // namespace
