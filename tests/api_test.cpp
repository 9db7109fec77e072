// The daemon's API: every command gives through it what it gives locally,
// the API refuses requests without the token or from web pages, a client
// that goes away leaves nothing acknowledged, and a killed daemon's files do
// not mislead the next command.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "http_client.h"
#include "repo_fixture.h"
#include "run_process.h"
#include "zavu/api/client.h"
#include "zavu/api/server.h"

namespace {

const std::string kTool = ZAVU_TOOL_PATH;
const std::string kMissing = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A repository whose daemon listens on free ports.
struct Node {
  std::string root;

  void init(const std::string& at) {
    root = at;
    ASSERT_EQ(zavu({"init", "--bits", "1024"}).exit_status, 0);
    const std::string path = root + "/config";
    nlohmann::json config = nlohmann::json::parse(read_file(path).value());
    config["Addresses"]["Gateway"] = "/ip4/127.0.0.1/tcp/0";
    config["Addresses"]["API"] = "/ip4/127.0.0.1/tcp/0";
    // A test node dials no one, listens for peers on loopback only and sends
    // no multicast.
    config["Addresses"]["Swarm"] = {"/ip4/127.0.0.1/tcp/0"};
    config["Bootstrap"] = nlohmann::json::array();
    config["Discovery"]["MDNS"]["Enabled"] = false;
    ASSERT_TRUE(write_file(path, config.dump(2)));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }

  ProcessResult zavu(std::vector<std::string> args) const {
    args.insert(args.begin(), kTool);
    return run_process(args, {"ZAVU_PATH=" + root});
  }

  // The daemon's API port, from the file it leaves in the root.
  std::uint16_t api_port() const {
    const std::string address = read_file(root + "/api").value_or("");
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind('/') + 1)));
  }

  std::string peer_id() const {
    const nlohmann::json config = nlohmann::json::parse(read_file(root + "/config").value());
    return config["Identity"]["PeerID"].get<std::string>();
  }

  std::string token() const {
    std::string text = read_file(root + "/api.token").value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample_ = dir_ / "sample";
    ASSERT_EQ(mkdir(sample_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((sample_ + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(sample_ + "/hello.txt", "hello through the API\n"));
    std::string big(700000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    ASSERT_TRUE(write_file(sample_ + "/sub/big.bin", big));
    ASSERT_EQ(symlink("../hello.txt", (sample_ + "/sub/link").c_str()), 0);
    ASSERT_TRUE(write_file(dir_ / "block.bin", "a block of its own"));
  }

  void start(Node* node) {
    daemon_.start(kTool, node->root);
    ASSERT_TRUE(daemon_.wait_for("daemon ready")) << daemon_.out;
  }

  TempDir dir_;
  std::string sample_;
  DaemonProcess daemon_;
};

TEST_F(ApiTest, EveryCommandGivesWhatItGivesLocally) {
  // One repository runs the table locally, a copy of it runs it through its
  // daemon: each step's output, message and exit status must be the same,
  // the roots and output paths aside.
  Node local;
  local.init(dir_ / "local");
  Node remote;
  remote.init(dir_ / "remote");
  // A tree with a file, then a directory too large for one node.
  const std::string wide = dir_ / "too-wide";
  ASSERT_EQ(mkdir(wide.c_str(), 0700), 0);
  ASSERT_TRUE(write_file(wide + "/a.txt", "first\n"));
  ASSERT_EQ(mkdir((wide + "/zz").c_str(), 0700), 0);
  for (int i = 0; i < 3567; ++i) {
    std::string name = std::to_string(i);
    name.resize(250, 'n');
    ASSERT_TRUE(write_file(wide + "/zz/" + name, ""));
  }
  const std::string hello = sample_ + "/hello.txt";
  const std::string block = dir_ / "block.bin";
  const std::string root_cid = "QmRoot";  // replaced once known
  struct Step {
    std::vector<std::string> args;  // "{root}" and "{out}" filled in
  };
  const std::vector<Step> steps = {
      {{"add", "-Q", hello}},
      {{"add", hello}},
      {{"add", "-r", sample_}},
      {{"add", sample_}},  // a directory without -r: refused the same way
      {{"add", "-r", "--cid-version", "1", sample_}},
      {{"add", dir_ / "no-such-file"}},
      {{"cat", "{root}/hello.txt"}},
      {{"cat", "{root}/sub/big.bin"}},
      {{"cat", "{root}/nothing-here"}},
      {{"cat", kMissing}},
      {{"cat", "not-a-cid"}},
      {{"ls", "{root}"}},
      {{"ls", "{root}/sub"}},
      {{"get", "{root}", "-o", "{out}/tree"}},
      {{"get", "{root}", "-o", "{out}/tree"}},   // exists now: refused
      {{"get", "{root}", "-o", "{out}/tree/"}},  // named as typed
      {{"get", "{root}", "-o", "{out}/.."}},
      {{"get", "{root}", "-o", "/"}},
      {{"get", "{root}/hello.txt", "-o", "{out}/hello-copy/"}},
      {{"get", "{root}/sub/big.bin", "-o", "{out}/big"}},
      {{"get", "{root}", "-o", "-"}},  // a tar stream
      {{"get", "{root}/hello.txt", "-o", "-"}},
      {{"ls", "--json", "{root}"}},
      {{"add", "--json", "-r", sample_}},
      // Refused before anything is stored, a.txt included: repo stat below
      // counts the same blocks both ways.
      {{"add", "-r", dir_ / "too-wide"}},
      {{"get", "--json", "{root}", "-o", "{out}/tree-again"}},
      {{"pin", "ls"}},
      {{"pin", "rm", "{root}"}},
      {{"pin", "ls"}},
      {{"pin", "add", "{root}"}},
      {{"pin", "add", kMissing}},
      {{"block", "put", block}},
      {{"block", "stat", "bafkreic6ydnf4ylrmeibhbshcftu2ecbvl7vlbymowgorgwiyhhcx6ddau"}},
      {{"block", "get", "bafkreic6ydnf4ylrmeibhbshcftu2ecbvl7vlbymowgorgwiyhhcx6ddau"}},
      {{"block", "rm", "bafkreic6ydnf4ylrmeibhbshcftu2ecbvl7vlbymowgorgwiyhhcx6ddau"}},
      {{"block", "stat", kMissing}},
      {{"block", "get", "--timeout=-1", kMissing}},  // refused both ways
      {{"repo", "stat"}},
      {{"repo", "verify"}},
      {{"repo", "gc"}},
      {{"config", "Datastore.StorageMax"}},
      {{"config", "Datastore.StorageMax", "20GB"}},
      {{"config", "Datastore.StorageMax"}},
      {{"id", "--format", "<id>"}},
  };
  const auto run_all = [&](const Node& node, const std::string& out_dir) {
    EXPECT_EQ(mkdir(out_dir.c_str(), 0700), 0);
    std::vector<ProcessResult> results;
    std::string root;
    for (const Step& step : steps) {
      std::vector<std::string> args;
      for (const std::string& arg : step.args) {
        args.push_back(replace_all(replace_all(arg, "{root}", root), "{out}", out_dir));
      }
      results.push_back(node.zavu(args));
      if (step.args == std::vector<std::string>{"add", "-r", sample_}) {
        const std::string& out = results.back().out;
        const std::size_t last = out.rfind("added ");
        root = out.substr(last + 6, out.find(' ', last + 6) - last - 6);
      }
    }
    return results;
  };
  const std::vector<ProcessResult> here = run_all(local, dir_ / "out-local");
  start(&remote);
  const std::vector<ProcessResult> there = run_all(remote, dir_ / "out-remote");
  ASSERT_EQ(here.size(), there.size());
  for (std::size_t i = 0; i < here.size(); ++i) {
    const auto same = [&](const std::string& text, const Node& node, const std::string& out) {
      return replace_all(replace_all(replace_all(text, node.root, "<root>"), out, "<out>"),
                         node.peer_id(), "<peer id>");
    };
    SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].args[0] + " " +
                 (steps[i].args.size() > 1 ? steps[i].args[1] : ""));
    EXPECT_EQ(same(there[i].out, remote, dir_ / "out-remote"),
              same(here[i].out, local, dir_ / "out-local"));
    EXPECT_EQ(same(there[i].err, remote, dir_ / "out-remote"),
              same(here[i].err, local, dir_ / "out-local"));
    EXPECT_EQ(there[i].exit_status, here[i].exit_status);
  }
  // The trees written by get are the same, byte for byte and link for link.
  const ProcessResult diff = run_process(
      {"/usr/bin/diff", "-r", "--no-dereference", dir_ / "out-local", dir_ / "out-remote"});
  EXPECT_EQ(diff.exit_status, 0) << diff.out << diff.err;
  EXPECT_EQ(read_file(dir_ / "out-remote/tree/sub/big.bin"), read_file(sample_ + "/sub/big.bin"));
  // A write that fails part way (the file size limit) names the file under
  // OUT as typed, with the daemon as without it.
  const auto limited = [] {
    const rlimit limit{300000, 300000};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  };
  ASSERT_EQ(mkdir((dir_ / "cut").c_str(), 0700), 0);
  const std::string tree = local.zavu({"add", "-n", "-Q", "-r", sample_}).out;
  ASSERT_FALSE(tree.empty());
  const std::string sub = tree.substr(0, tree.size() - 1) + "/sub";
  for (const Node* node : {&local, &remote}) {
    const ProcessResult r = run_process({kTool, "get", sub, "-o", dir_ / "cut/sub/"},
                                        {"ZAVU_PATH=" + node->root}, limited);
    EXPECT_EQ(r.exit_status, 1) << node->root;
    EXPECT_EQ(r.err,
              "zavu: get: " + (dir_ / "cut/sub/") + "/big.bin: cannot write: File too large\n")
        << node->root;
  }
  // Arguments longer than the daemon's API takes are refused before anything
  // is sent, with the reason.
  const std::string long_path = kMissing + "/" + std::string(40000, 'a');
  const ProcessResult too_long = remote.zavu({"cat", long_path});
  // The target is "/api/cat?arg=" and the path, its '/' as %2F.
  const std::size_t target = std::string("/api/cat?arg=").size() + long_path.size() + 2;
  EXPECT_EQ(too_long.exit_status, 1);
  EXPECT_EQ(too_long.err, "zavu: cat: the arguments make a request of " + std::to_string(target) +
                              " bytes, more than the daemon's API takes (16384): give fewer or "
                              "shorter ones at a time\n");
  // Nothing of the daemon's staging is left in the root.
  for (const std::string& name : directory_entries(remote.root)) {
    EXPECT_EQ(name.find("staging"), std::string::npos) << name;
  }
  // While the daemon runs, --offline is refused, but for the commands that
  // would fetch: they read the daemon's store alone, as a local run does.
  const ProcessResult offline = remote.zavu({"--offline", "pin", "ls"});
  EXPECT_EQ(offline.exit_status, 1);
  EXPECT_NE(offline.err.find("in use by the daemon"), std::string::npos) << offline.err;
  const ProcessResult offline_cat = remote.zavu({"--offline", "cat", kMissing});
  EXPECT_EQ(offline_cat.exit_status, 1);
  EXPECT_EQ(offline_cat.err, "zavu: cat: block " + kMissing + " is not in the local store\n");
}

TEST_F(ApiTest, RefusesWhatIsNotItsOwner) {
  Node node;
  node.init(dir_ / "node");
  start(&node);
  struct stat st {};
  ASSERT_EQ(stat((node.root + "/api.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = node.token();
  EXPECT_EQ(token.size(), 43u);
  const auto request = [&](const std::string& method, const std::string& target,
                           const std::vector<std::string>& fields) {
    HttpConnection connection(node.api_port());
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& field : fields) head += field + "\r\n";
    head += "Content-Length: 0\r\n\r\n";
    connection.send(head);
    return connection.read_response().value_or(HttpResponse{});
  };
  const std::string auth = "Authorization: Bearer " + token;
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> fields;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"POST", "/api/repo/stat", {}, 401, "token"},
      {"POST", "/api/repo/stat", {"Authorization: Bearer " + std::string(43, 'A')}, 401, "token"},
      {"POST", "/api/repo/stat", {"Authorization: Basic " + token}, 401, "token"},
      {"POST", "/api/repo/stat", {auth, "Origin: http://evil.example"}, 403, "web pages"},
      {"POST", "/api/repo/stat", {auth, "Origin: null"}, 403, "web pages"},
      {"GET", "/api/repo/stat", {auth}, 405, "POST"},
      {"POST", "/api/no/such", {auth}, 404, "no such endpoint"},
      {"POST", "/api/init", {auth}, 404, "no such endpoint"},
      {"POST", "/api/daemon", {auth}, 404, "no such endpoint"},
      {"POST", "/zavu/x", {auth}, 404, "no such endpoint"},
      {"POST", "/api/cat", {auth}, 400, "missing"},
      {"POST", "/api/repo/stat?offline=true", {auth}, 400, "offline=true is for the commands"},
  };
  // Requests whose framing is in doubt get their status and a close, as the
  // gateway answers them (RFC 9112 §6.1, §6.3, §3.2).
  for (const auto& [head, status] : std::vector<std::pair<std::string, std::string>>{
           {"POST /api/repo/stat HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", "400"},
           {"POST /api/repo/stat HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: "
            "4\r\n\r\nabcd",
            "400"},
           {"POST /api/repo/stat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
           {"POST /api/repo/stat HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "400"},
       }) {
    HttpConnection connection(node.api_port());
    connection.send(head);
    const std::string answer = connection.read_some(65536, 2000);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + status) << head;
    EXPECT_EQ(answer.find("\nHTTP/1."), std::string::npos) << "one answer only: " << answer;
  }
  for (const Case& c : cases) {
    const HttpResponse response = request(c.method, c.target, c.fields);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << response.body;
    EXPECT_NE(body.value("Message", "").find(c.reason), std::string::npos) << response.body;
    EXPECT_NE(body.value("Code", 0), 0);
  }
  {
    // With the token and no Origin, the command runs (a streamed answer).
    HttpConnection connection(node.api_port());
    connection.send("POST /api/repo/stat HTTP/1.1\r\nHost: x\r\n" + auth +
                    "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(connection.read_some(15, 5000).substr(0, 15), "HTTP/1.1 200 OK");
  }

  // A clean stop removes the address and the token.
  EXPECT_EQ(daemon_.stop(SIGTERM, 5000), 0) << daemon_.out;
  EXPECT_FALSE(read_file(node.root + "/api").has_value());
  EXPECT_FALSE(read_file(node.root + "/api.token").has_value());
}

TEST_F(ApiTest, AnAllowedOriginsPageMayCallAndOnlyIt) {
  Node node;
  node.init(dir_ / "node");
  ASSERT_EQ(node.zavu({"config", "--json", "API.HTTPHeaders",
                       R"({"Access-Control-Allow-Origin": ["http://localhost:3000"]})"})
                .exit_status,
            0);
  start(&node);
  const auto head_of = [&](const std::string& request) {
    HttpConnection connection(node.api_port());
    connection.send(request);
    const std::string got = connection.read_some(4096, 700);
    return got.substr(0, got.find("\r\n\r\n"));
  };
  const std::string auth = "Authorization: Bearer " + node.token() + "\r\n";
  // The browser's preflight, then the call itself, from the allowed origin.
  const std::string preflight = head_of(
      "OPTIONS /api/repo/stat HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:3000\r\n"
      "Access-Control-Request-Method: POST\r\n\r\n");
  EXPECT_EQ(preflight.rfind("HTTP/1.1 204", 0), 0u) << preflight;
  EXPECT_NE(preflight.find("Access-Control-Allow-Origin: http://localhost:3000"),
            std::string::npos);
  EXPECT_NE(preflight.find("Access-Control-Allow-Headers: Authorization"), std::string::npos);
  const std::string call = head_of("POST /api/repo/stat HTTP/1.1\r\nHost: x\r\n" + auth +
                                   "Origin: http://localhost:3000\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(call.rfind("HTTP/1.1 200", 0), 0u) << call;
  EXPECT_NE(call.find("Access-Control-Allow-Origin: http://localhost:3000"), std::string::npos);
  // Another origin, its preflight included, and the allowed one without the token.
  for (const std::string& request : std::vector<std::string>{
           "OPTIONS /api/repo/stat HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:3001\r\n\r\n",
           "POST /api/repo/stat HTTP/1.1\r\nHost: x\r\n" + auth +
               "Origin: http://localhost:3001\r\nContent-Length: 0\r\n\r\n"}) {
    const std::string refused = head_of(request);
    EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;
    EXPECT_EQ(refused.find("Access-Control-Allow-Origin"), std::string::npos) << refused;
  }
  EXPECT_EQ(head_of("POST /api/repo/stat HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:3000"
                    "\r\nContent-Length: 0\r\n\r\n")
                .rfind("HTTP/1.1 401", 0),
            0u);
}

TEST_F(ApiTest, AClientThatGoesAwayMidAddLeavesNoPin) {
  Node node;
  node.init(dir_ / "node");
  start(&node);
  const std::string before = node.zavu({"pin", "ls"}).out;
  {
    HttpConnection connection(node.api_port());
    connection.send("POST /api/add?arg=half.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                    node.token() + "\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
                    std::string(500000, 'h'));
  }  // closed in the middle of its first chunk
  // A command after it is served, and nothing of the half-sent file was pinned.
  const ProcessResult pins = node.zavu({"pin", "ls"});
  EXPECT_EQ(pins.exit_status, 0) << pins.err;
  EXPECT_EQ(pins.out, before);
  const ProcessResult gc = node.zavu({"repo", "gc"});
  EXPECT_EQ(gc.exit_status, 0) << gc.err;
  EXPECT_EQ(node.zavu({"repo", "stat"}).out.find("NumBlocks: 0"), 0u);
}

TEST_F(ApiTest, ConcurrentAddsAndCollectionsKeepEveryAdd) {
  Node node;
  node.init(dir_ / "node");
  start(&node);
  constexpr int kAdders = 12;
  std::vector<std::string> roots(kAdders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdders; ++i) {
    const std::string file = dir_ / ("file" + std::to_string(i));
    ASSERT_TRUE(write_file(file, std::string(300000 + i, static_cast<char>('a' + i))));
    threads.emplace_back([&, i, file] {
      const ProcessResult add = node.zavu({"add", "-Q", file});
      EXPECT_EQ(add.exit_status, 0) << add.err;
      roots[static_cast<std::size_t>(i)] = add.out.substr(0, add.out.find('\n'));
    });
  }
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      const ProcessResult gc = node.zavu({"repo", "gc"});
      EXPECT_EQ(gc.exit_status, 0) << gc.err;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(node.zavu({"repo", "gc"}).exit_status, 0);
  for (int i = 0; i < kAdders; ++i) {
    const ProcessResult cat = node.zavu({"cat", roots[static_cast<std::size_t>(i)]});
    EXPECT_EQ(cat.exit_status, 0) << cat.err;
    EXPECT_EQ(cat.out, std::string(300000 + i, static_cast<char>('a' + i)));
  }
}

TEST_F(ApiTest, AKilledDaemonsFilesDoNotMislead) {
  Node node;
  node.init(dir_ / "node");
  start(&node);
  ASSERT_EQ(node.zavu({"add", "-Q", sample_ + "/hello.txt"}).exit_status, 0);
  EXPECT_EQ(daemon_.stop(SIGKILL, 5000), -1);
  // The address and token are left behind; the next command runs locally,
  // says nothing of them and succeeds.
  ASSERT_TRUE(read_file(node.root + "/api").has_value());
  const ProcessResult stat = node.zavu({"repo", "stat"});
  EXPECT_EQ(stat.exit_status, 0) << stat.err;
  EXPECT_EQ(stat.err, "");
  EXPECT_EQ(stat.out.find("NumBlocks: 1"), 0u) << stat.out;
  // A new daemon replaces them.
  start(&node);
  EXPECT_EQ(node.zavu({"pin", "ls"}).exit_status, 0);
}

TEST_F(ApiTest, ADaemonThatStopsMidCommandIsSaid) {
  Node node;
  node.init(dir_ / "node");
  std::string big(64u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  ASSERT_TRUE(write_file(dir_ / "big", big));
  const ProcessResult add = node.zavu({"add", "-Q", dir_ / "big"});
  ASSERT_EQ(add.exit_status, 0) << add.err;
  start(&node);
  // The reader takes the first byte, says so (the file `begun`) and reads no
  // more until the daemon has been killed (the file `killed`), so that the
  // daemon is killed while it still sends, however slow the start.
  const std::string begun = dir_ / "begun";
  const std::string killed = dir_ / "killed";
  std::thread killer([&] {
    for (int tries = 0; tries < 1200 && access(begun.c_str(), F_OK) != 0; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    daemon_.stop(SIGKILL, 5000);
    EXPECT_TRUE(write_file(killed, ""));
  });
  const ProcessResult cat = run_process(
      {"/bin/bash", "-c",
       "\"$0\" cat \"$1\" | { head -c 1 >/dev/null; : >\"$2\"; tries=0;\n"
       "  until [ -e \"$3\" ] || [ $tries -ge 1200 ]; do sleep 0.05; tries=$((tries + 1)); done\n"
       "  cat >/dev/null; }; echo \"status ${PIPESTATUS[0]}\"",
       kTool, add.out.substr(0, add.out.find('\n')), begun, killed},
      {"ZAVU_PATH=" + node.root});
  killer.join();
  EXPECT_EQ(access(begun.c_str(), F_OK), 0) << "the cat through the daemon printed nothing";
  EXPECT_NE(cat.out.find("status 1"), std::string::npos) << cat.out << cat.err;
  EXPECT_NE(cat.err.find("zavu: cat: the daemon went away in the middle of the command"),
            std::string::npos)
      << cat.err;
}

// A handler that waits between two pieces of its output (a block fetched
// from a peer) longer than the connection's idle time is not cut off: the
// wait is the server's, not the client's, and the outcome still arrives.
TEST(ApiServerTest, AHandlerThatPausesMidOutputOutlastsTheIdleTime) {
  const auto handler = [](void* /*cls*/, const ApiRequest* /*request*/, std::FILE* /*body*/,
                          std::FILE* out, ApiOutcome* outcome) {
    std::fputs("first\n", out);
    std::fflush(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::fputs("second\n", out);
    outcome->status = 1;
    std::snprintf(outcome->message, sizeof outcome->message, "the reason, after the pause");
  };
  ApiServerOptions options{};
  options.listen_address = "/ip4/127.0.0.1/tcp/0";
  options.token = "a-token-of-the-test";
  options.handler = handler;
  options.route_check = [](void*, const char*) { return 1; };
  options.idle_timeout_s = 1;
  ApiServer* server = nullptr;
  OsError error{};
  ASSERT_EQ(api_server_start(&options, &server, &error), 1) << error.message;
  ApiEndpoint endpoint{};
  ASSERT_EQ(api_endpoint_from_address(api_server_address(server), options.token, &endpoint, &error),
            1)
      << error.message;
  char* text = nullptr;
  std::size_t text_sz = 0;
  std::FILE* out = open_memstream(&text, &text_sz);
  ApiCallOptions call{"cat", nullptr, 0, nullptr, nullptr, nullptr};
  ApiOutcome outcome{};
  const int called = api_call(&endpoint, &call, out, &outcome, nullptr, &error);
  std::fclose(out);
  EXPECT_EQ(called, 1) << error.message;
  EXPECT_EQ(std::string(text, text_sz), "first\nsecond\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_STREQ(outcome.message, "the reason, after the pause");
  std::free(text);
  api_server_stop(server, 0);
}

TEST(ApiDocumentTest, TheEndpointsAreThoseOfTheCommandRecords) {
  // docs/api.md's reference is what the tool prints from its records; after
  // a change to a command, regenerate it with `zavu --api-endpoints`.
  const std::string doc = read_file(std::string(ZAVU_SOURCE_DIR) + "/docs/api.md").value_or("");
  const std::string begin = "<!-- generated: zavu --api-endpoints -->\n";
  const std::string end = "<!-- end of generated -->";
  const std::size_t from = doc.find(begin);
  const std::size_t to = doc.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string section = doc.substr(from + begin.size(), to - from - begin.size());
  const ProcessResult printed = run_process({kTool, "--api-endpoints"});
  EXPECT_EQ(printed.exit_status, 0) << printed.err;
  EXPECT_EQ(section, printed.out)
      << "docs/api.md is not what the command records say: run scripts/api-doc";
  EXPECT_NE(printed.out.find("### `POST /api/block/put`"), std::string::npos);
  EXPECT_EQ(printed.out.find("/api/init`"), std::string::npos);
  EXPECT_EQ(printed.out.find("/api/repo/repair`"), std::string::npos);
}

}  // namespace
