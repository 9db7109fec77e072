// The gateway's server: libmicrohttpd's connections, the request routing and
// the responses built from a GatewayContent.

#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gateway/connection_gate.h"
#include "gateway/http_rules.h"
#include "gateway/origin_rules.h"
#include "gateway/request_rules.h"
#include "zavu/gateway/gateway.h"

namespace {
struct Stream;

// A small file's whole response, kept for the next requests of the same
// path (GatewayServer::cache).
struct CachedResponse {
  std::shared_ptr<MHD_Response>
      response;  // the library's response, released when the last copy goes
  std::chrono::steady_clock::time_point made;
};
}  // namespace

struct GatewayServer {
  GatewayContent content{};
  std::string root_redirect;
  std::vector<std::pair<std::string, std::string>> headers;
  MHD_Daemon* daemon = nullptr;
  GatewayGate* gate = nullptr;  // accepts, and hands connections to the daemon
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::string url;
  std::atomic<int> open_responses{0};  // streamed responses not yet released
  // The file responses being sent, for the trimmer, which frees what the
  // idle ones hold (trim_idle_streams).
  std::mutex streams_mutex;
  std::set<Stream*> streams;
  std::thread trimmer;
  std::condition_variable trimmer_wake;
  bool stopping = false;  // under streams_mutex
  // What the file responses' nodes hold for their next reads, together.
  std::atomic<std::size_t> held{0};
  std::size_t held_budget = GATEWAY_RESPONSES_HOLD_BUDGET;
  // The packed entries of the directories whose listings are being sent,
  // by CID text: clients of the same directory share one record.
  std::mutex listings_mutex;
  std::map<std::string, std::weak_ptr<const GatewayListingEntries>> listings;
  // Origins: each root on its own (<cid>.zavu.<name>) when use_subdomains;
  // requests for names other than these refused unless accept_any_host.
  bool use_subdomains = false;
  bool accept_any_host = false;
  std::vector<std::string> public_hosts;
  // The whole responses of small files by origin and path as they came
  // (cache_key), for GETs without conditions or ranges: what a CID names
  // never changes, so the response of the first request is sent again
  // without resolving or reading. Each is kept cache_life at most, so that
  // a file whose blocks leave the store stops being served soon after.
  std::shared_mutex cache_mutex;
  std::unordered_map<std::string, CachedResponse> cache;
  std::deque<std::string> cache_order;  // the keys of `cache`, oldest first
  std::chrono::milliseconds cache_life{GATEWAY_RESPONSE_CACHE_MS};
};

namespace {

constexpr std::size_t kSniffBytes = 512;
// A file up to this size is read whole before its status goes out and sent
// from memory; a larger one streams.
constexpr std::size_t kWholeMax = 4096;
constexpr const char* kAllow = "GET, HEAD, OPTIONS";
constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr int kListenBacklog = 512;
// The library's buffer for a listing response: rows are short, and each
// connection that serves a listing holds one.
constexpr std::size_t kListingBlock = 65536;

// The state of one streamed file response: the node it reads and the byte
// range it sends. Released by the library through release_stream once the
// response is done with, whether it was sent whole, cut or never sent.
struct Stream {
  GatewayServer* server;
  GatewayNode node;
  std::uint64_t first;
  std::uint64_t length;
  std::vector<unsigned char> head;  // the first bytes sent, read before the status went out
  // The library asks for bytes only as the client's socket drains; a
  // response not asked for since kIdleBeforeTrim has its node trimmed.
  std::mutex mutex;  // held by a read and by the trimmer
  std::chrono::steady_clock::time_point last_read;
  bool trimmed;
  std::size_t held;  // this response's part of GatewayServer::held
};

// How long a file response waits for its client to read before the blocks
// its walk holds are freed, and how often that is looked at.
constexpr auto kIdleBeforeTrim = std::chrono::milliseconds(500);
constexpr auto kTrimEvery = std::chrono::milliseconds(250);
constexpr auto kHeapTrimEvery = std::chrono::seconds(1);
constexpr std::size_t kCrowd = 16;
// How long gateway_stop waits for the library to close the connections it
// shut before it stops the library.
constexpr unsigned kCloseWaitMs = 1000;

// The request target is read as it came: the library must not decode
// percent-escapes, the gateway decodes them strictly itself.
size_t keep_escapes(void* /*cls*/, MHD_Connection* /*connection*/, char* s) {
  return std::strlen(s);
}

void add_common_headers(const GatewayServer* server, MHD_Response* response) {
  for (const auto& [name, value] : server->headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
}

MHD_Result queue(MHD_Connection* connection, unsigned status, MHD_Response* response) {
  if (response == nullptr) return MHD_NO;  // out of memory: the library closes the connection
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Response* text_response(const GatewayServer* server, const std::string& text) {
  const std::string body = text + "\n";
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return nullptr;
  add_common_headers(server, response);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kPlainText);
  return response;
}

// An error for a browser (its Accept names text/html): a page styled as the
// listings. Every other client gets the reason as plain text.
MHD_Response* error_page(const GatewayServer* server, MHD_Connection* connection, unsigned status,
                         const std::string& text) {
  const char* accept =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
  if (accept == nullptr || std::strstr(accept, "text/html") == nullptr) {
    MHD_Response* response = text_response(server, text);
    if (response != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept");
    return response;
  }
  const std::string page = gateway_error_html(status, MHD_get_reason_phrase_for(status), text);
  MHD_Response* response = MHD_create_response_from_buffer(
      page.size(), const_cast<char*>(page.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return nullptr;
  add_common_headers(server, response);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
  MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept");
  return response;
}

MHD_Result send_error(const GatewayServer* server, MHD_Connection* connection, unsigned status,
                      const std::string& text) {
  MHD_Response* response = error_page(server, connection, status, text);
  if (response != nullptr && status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, kAllow);
  }
  return queue(connection, status, response);
}

MHD_Result send_redirect(const GatewayServer* server, MHD_Connection* connection, unsigned status,
                         const std::string& location) {
  MHD_Response* response = text_response(server, gateway_join({"moved to ", location}));
  if (response != nullptr)
    MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, location.c_str());
  return queue(connection, status, response);
}

// The request path as it came, for a Location field: already
// percent-encoded, save bytes that a field value must not hold raw.
std::string location_of(std::string_view raw_path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : raw_path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
      out += '%';
      out += kDigits[u >> 4];
      out += kDigits[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// The status a content failure is answered with.
unsigned status_of(int result) {
  switch (result) {
    case GATEWAY_CONTENT_NO_SUCH_NAME:
    case GATEWAY_CONTENT_NOT_LOCAL:
    case GATEWAY_CONTENT_NOT_DIRECTORY:
      return MHD_HTTP_NOT_FOUND;
    case GATEWAY_CONTENT_MALFORMED:
      return MHD_HTTP_BAD_GATEWAY;
    case GATEWAY_CONTENT_UNSUPPORTED:
      return MHD_HTTP_NOT_IMPLEMENTED;
    case GATEWAY_CONTENT_TIMEOUT:
      return MHD_HTTP_GATEWAY_TIMEOUT;
    default:
      return MHD_HTTP_INTERNAL_SERVER_ERROR;
  }
}

// The text of a content failure. The content's message may quote names
// from the request or the graph: their controls are escaped, as every text
// from outside in an error is.
std::string reason_of(int result, const OsError& error) {
  if (error.message[0] != '\0') return gateway_safe_text(error.message, OS_ERROR_MESSAGE_SIZE);
  switch (result) {
    case GATEWAY_CONTENT_NO_SUCH_NAME:
      return "no such name in the directory";
    case GATEWAY_CONTENT_NOT_LOCAL:
      return "a block of this content is not in the local store";
    case GATEWAY_CONTENT_NOT_DIRECTORY:
      return "a name follows something that is not a directory";
    case GATEWAY_CONTENT_MALFORMED:
      return "the content is malformed";
    case GATEWAY_CONTENT_UNSUPPORTED:
      return "the gateway cannot serve this kind of content";
    default:
      return "the content could not be read";
  }
}

struct HeaderSum {
  std::size_t bytes = 0;
};

MHD_Result add_header_size(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* sum = static_cast<HeaderSum*>(cls);
  sum->bytes += std::strlen(key) + (value != nullptr ? std::strlen(value) : 0);
  return MHD_YES;
}

std::string_view header_value(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

bool has_header(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name) != nullptr;
}

// The entity-tag of what the CID `cid_text` names.
std::string etag_of(std::string_view cid_text) { return gateway_join({"\"", cid_text, "\""}); }

// The fields of content that never changes: its entity-tag and Cache-Control.
void add_cache_headers(MHD_Response* response, const std::string& etag) {
  MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, GATEWAY_CACHE_CONTROL);
}

// RFC 9110 §13.1.1: a request whose If-Match lists no tag that strongly
// matches `etag` is answered with 412; it is looked at first (§13.2.2).
bool precondition_failed(MHD_Connection* connection, const std::string& etag) {
  return has_header(connection, MHD_HTTP_HEADER_IF_MATCH) &&
         !gateway_if_match_matches(header_value(connection, MHD_HTTP_HEADER_IF_MATCH), etag);
}

MHD_Result send_precondition_failed(const GatewayServer* server, MHD_Connection* connection) {
  return send_error(server, connection, MHD_HTTP_PRECONDITION_FAILED,
                    "precondition failed: If-Match names no entity-tag of this content");
}

// RFC 9110 §13.1.2: a GET or HEAD whose If-None-Match matches `etag` is
// answered with 304.
bool not_modified(MHD_Connection* connection, const std::string& etag) {
  return has_header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH) &&
         gateway_etag_list_matches(header_value(connection, MHD_HTTP_HEADER_IF_NONE_MATCH), etag);
}

// Never called: a 304 has no content (RFC 9110 §15.4.5).
ssize_t read_nothing(void* /*cls*/, std::uint64_t /*pos*/, char* /*buf*/, size_t /*max*/) {
  return MHD_CONTENT_READER_END_OF_STREAM;
}

// A 304 for the representation of `length` bytes that `etag` names. Its
// Content-Length is that length, the one a 200 would carry (RFC 9110 §8.6):
// the library writes a response's size there, and sends no content with 304.
MHD_Result send_not_modified(const GatewayServer* server, MHD_Connection* connection,
                             const std::string& etag, std::uint64_t length) {
  MHD_Response* response =
      MHD_create_response_from_callback(length, 1, read_nothing, nullptr, nullptr);
  if (response == nullptr) return MHD_NO;
  add_common_headers(server, response);
  add_cache_headers(response, etag);
  return queue(connection, MHD_HTTP_NOT_MODIFIED, response);
}

// Frees what the node of `stream` (whose mutex the caller holds) keeps for
// its next read.
void trim_stream(Stream* stream) {
  GatewayServer* server = stream->server;
  if (server->content.trim != nullptr) server->content.trim(server->content.source, &stream->node);
  server->held.fetch_sub(stream->held);
  stream->held = 0;
  stream->trimmed = true;
}

// Counts what the node of `stream` holds after a read, and trims it at once
// when it alone holds more than GATEWAY_RESPONSE_HOLD_MAX or all responses
// together more than the budget: a file of wide nodes, or a crowd of
// clients faster than the idle trimmer, then costs reads, not memory.
void account_stream(Stream* stream) {
  GatewayServer* server = stream->server;
  if (server->content.held == nullptr) return;
  const std::size_t held = server->content.held(server->content.source, &stream->node);
  const std::size_t total = server->held.fetch_add(held) + held - stream->held;
  server->held.fetch_sub(stream->held);
  stream->held = held;
  if (held > GATEWAY_RESPONSE_HOLD_MAX || total > server->held_budget) trim_stream(stream);
}

// The library asks for the next bytes of a streamed response: `pos` counts
// from the start of what this response sends.
ssize_t read_stream(void* cls, std::uint64_t pos, char* buf, size_t max) {
  auto* stream = static_cast<Stream*>(cls);
  const std::lock_guard<std::mutex> lock(stream->mutex);
  stream->last_read = std::chrono::steady_clock::now();
  stream->trimmed = false;
  if (pos >= stream->length) return MHD_CONTENT_READER_END_OF_STREAM;
  if (pos < stream->head.size()) {
    const std::size_t n = std::min<std::size_t>(max, stream->head.size() - pos);
    std::memcpy(buf, stream->head.data() + pos, n);
    if (pos + n == stream->head.size()) std::vector<unsigned char>().swap(stream->head);
    return static_cast<ssize_t>(n);
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, stream->length - pos));
  // A failure after the status line went out can only cut the response: the
  // client sees fewer bytes than Content-Length promised. A read that fails
  // is tried again at half the size, so that every byte before the failing
  // block still goes out, wherever the chunks fall.
  for (;;) {
    std::size_t got = 0;
    const int result = stream->server->content.read(
        stream->server->content.source, &stream->node, stream->first + pos,
        reinterpret_cast<unsigned char*>(buf), want, &got, nullptr);
    if (result == GATEWAY_CONTENT_OK && got != 0) {
      account_stream(stream);
      return static_cast<ssize_t>(got);
    }
    if (result == GATEWAY_CONTENT_OK || want == 1) return MHD_CONTENT_READER_END_WITH_ERROR;
    want /= 2;
  }
}

// Releases the stream and its node: a stream never handed to the library
// goes here, one the library is done with through release_stream.
void delete_stream(Stream* stream) {
  stream->server->content.release(stream->server->content.source, &stream->node);
  delete stream;
}

void release_stream(void* cls) {
  auto* stream = static_cast<Stream*>(cls);
  GatewayServer* server = stream->server;
  {
    const std::lock_guard<std::mutex> lock(server->streams_mutex);
    server->streams.erase(stream);
  }
  server->held.fetch_sub(stream->held);
  delete_stream(stream);
  server->open_responses.fetch_sub(1);
}

// A response whose bytes were all read with its head: sent from a copy of
// them, sized to the file, and the stream is done with at once (no walk to
// keep, nothing for the trimmer). Null when the library has no memory; the
// stream is released either way.
MHD_Response* whole_response(Stream* stream) {
  MHD_Response* response = MHD_create_response_from_buffer(stream->head.size(), stream->head.data(),
                                                           MHD_RESPMEM_MUST_COPY);
  delete_stream(stream);
  return response;
}

// A response streamed from the content as the client reads, registered with
// the trimmer; its buffer is sized to what it sends. Null on a failure, the
// stream released.
MHD_Response* streamed_response(Stream* stream) {
  GatewayServer* server = stream->server;
  server->open_responses.fetch_add(1);
  {
    const std::lock_guard<std::mutex> lock(server->streams_mutex);
    try {
      server->streams.insert(stream);
    } catch (const std::bad_alloc&) {
      server->open_responses.fetch_sub(1);
      delete_stream(stream);
      return nullptr;
    }
  }
  {
    // The first read fetched the walk's first nodes: they count from now.
    const std::lock_guard<std::mutex> lock(stream->mutex);
    account_stream(stream);
  }
  MHD_Response* response = MHD_create_response_from_callback(
      stream->length, gateway_response_block(stream->length), read_stream, stream, release_stream);
  if (response == nullptr) release_stream(stream);
  return response;
}

// How a request's content is served on the origin it came to.
struct ServedOrigin {
  // Served on the path gateway's one origin, shared by every root: a file
  // that can run script is sandboxed to an opaque origin of its own.
  bool sandboxed = false;
  std::string cid_links = "/zavu/";  // where a listing links other CIDs
  // Where a whole 200 response of a file is kept for the next requests of
  // this path (GatewayServer::cache); null: it is not kept.
  const std::string* cache_key = nullptr;
};

// Types whose documents run script: HTML, SVG and XML, which may hold XHTML.
bool runs_script(std::string_view type) {
  return type.starts_with("text/html") || type.starts_with("image/svg+xml") ||
         type.starts_with("application/xml") || type.starts_with("application/xhtml+xml");
}

// The key of a request in GatewayServer::cache: its origin (a root's own,
// or the path gateway's) and its path as it came. What is served for these
// is the same for every request without conditions or ranges. Built in a
// buffer of the thread, which a request does not outlive.
const std::string* cache_key(const GatewayHost& host, std::string_view raw_path) {
  thread_local std::string key;
  key.clear();
  if (host.kind == GatewayHostKind::subdomain) {
    key += 's';
    key += host.root;  // holds no '/': the path starts after it
  } else {
    key += 'p';
  }
  key += raw_path;
  return &key;
}

// The kept response for `key`, if one is younger than the cache's life.
std::shared_ptr<MHD_Response> cached_response(GatewayServer* server, const std::string& key) {
  const std::shared_lock<std::shared_mutex> lock(server->cache_mutex);
  const auto found = server->cache.find(key);
  if (found == server->cache.end() ||
      std::chrono::steady_clock::now() - found->second.made >= server->cache_life) {
    return nullptr;
  }
  return found->second.response;
}

// Queues `response`, a whole 200 response of a file, and keeps it under
// `key`; the oldest kept one goes when GATEWAY_RESPONSE_CACHE_ENTRIES are
// kept. The cache takes over the caller's reference to the response.
MHD_Result queue_and_keep(GatewayServer* server, MHD_Connection* connection, const std::string& key,
                          MHD_Response* response) {
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  try {
    std::shared_ptr<MHD_Response> kept(response, MHD_destroy_response);
    const std::lock_guard<std::shared_mutex> lock(server->cache_mutex);
    const auto found = server->cache.find(key);
    if (found != server->cache.end()) {
      found->second = {std::move(kept), std::chrono::steady_clock::now()};
      return queued;
    }
    while (server->cache.size() >= GATEWAY_RESPONSE_CACHE_ENTRIES) {
      server->cache.erase(server->cache_order.front());
      server->cache_order.pop_front();
    }
    server->cache_order.push_back(key);
    try {
      server->cache.emplace(key, CachedResponse{std::move(kept), std::chrono::steady_clock::now()});
    } catch (const std::bad_alloc&) {
      server->cache_order.pop_back();
      throw;
    }
  } catch (const std::bad_alloc&) {
    // Not kept: the response went out all the same, and `kept`, where it
    // was made, released the cache's reference.
  }
  return queued;
}

// The response to a GET or HEAD of the file `node`, which this call takes
// over (it is released with the response, or here on failure). `name` is the
// last name of the path, empty for a bare CID.
MHD_Result send_file(GatewayServer* server, MHD_Connection* connection, bool is_get,
                     GatewayNode* node, std::string_view name, const std::string& etag,
                     const ServedOrigin& origin) {
  const GatewayContent& content = server->content;
  // If-Match, then If-None-Match, then Range (RFC 9110 §13.2.2).
  if (precondition_failed(connection, etag)) {
    content.release(content.source, node);
    return send_precondition_failed(server, connection);
  }
  if (not_modified(connection, etag)) {
    const std::uint64_t length = node->size;
    content.release(content.source, node);
    return send_not_modified(server, connection, etag, length);
  }

  const std::uint64_t size = node->size;
  GatewayRange range;
  // RFC 9110 §14.2: range handling is defined for GET only; If-Range that
  // does not match the current ETag means the whole representation (§13.1.5).
  if (is_get && has_header(connection, MHD_HTTP_HEADER_RANGE) &&
      (!has_header(connection, MHD_HTTP_HEADER_IF_RANGE) ||
       gateway_if_range_matches(header_value(connection, MHD_HTTP_HEADER_IF_RANGE), etag))) {
    range = gateway_parse_range(header_value(connection, MHD_HTTP_HEADER_RANGE), size);
  }
  if (range.kind == GatewayRangeKind::unsatisfiable) {
    content.release(content.source, node);
    MHD_Response* response = text_response(
        server,
        gateway_join({"range not satisfiable: the file has ", std::to_string(size), " bytes"}));
    if (response == nullptr) return MHD_NO;
    const std::string unsatisfied = gateway_join({"bytes */", std::to_string(size)});
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, unsatisfied.c_str());
    return queue(connection, MHD_HTTP_RANGE_NOT_SATISFIABLE, response);
  }

  auto* stream = new (std::nothrow)
      Stream{server, *node, 0, size, {}, {}, std::chrono::steady_clock::now(), false, 0};
  if (stream == nullptr) {
    content.release(content.source, node);
    return MHD_NO;
  }
  *node = GatewayNode{};  // the stream holds it now
  unsigned status = MHD_HTTP_OK;
  if (range.kind == GatewayRangeKind::partial) {
    stream->first = range.first;
    stream->length = range.last - range.first + 1;
    status = MHD_HTTP_PARTIAL_CONTENT;
  }
  // A HEAD reads the first bytes alone.
  if (content.plan != nullptr) {
    content.plan(content.source, &stream->node, stream->first,
                 is_get ? stream->length : std::min<std::uint64_t>(kWholeMax, stream->length));
  }

  // The first bytes are read before the status is chosen, so that a block
  // missing at the start is a 404, not a cut 200: enough to sniff, which
  // fetches the first leaf.
  OsError error{};
  int result = GATEWAY_CONTENT_OK;
  std::size_t head_sz = 0;
  try {
    stream->head.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(kWholeMax, stream->length)));
  } catch (const std::bad_alloc&) {
    delete_stream(stream);
    return MHD_NO;
  }
  if (!stream->head.empty()) {
    result = content.read(content.source, &stream->node, stream->first, stream->head.data(),
                          stream->head.size(), &head_sz, &error);
  }
  const char* type = gateway_type_from_name(name);
  if (result == GATEWAY_CONTENT_OK && type == nullptr) {
    if (stream->first == 0) {
      type = gateway_type_from_bytes(stream->head.data(), std::min(head_sz, kSniffBytes));
    } else {
      unsigned char sniff[kSniffBytes];
      std::size_t sniff_sz = 0;
      result = content.read(content.source, &stream->node, 0, sniff,
                            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof sniff, size)),
                            &sniff_sz, &error);
      type = gateway_type_from_bytes(sniff, sniff_sz);
    }
  }
  if (result != GATEWAY_CONTENT_OK) {
    delete_stream(stream);
    return send_error(server, connection, status_of(result), reason_of(result, error));
  }
  if (!is_get) stream->head.clear();  // HEAD sends nothing of it

  const bool whole = is_get && head_sz == stream->length && stream->head.size() == stream->length;
  MHD_Response* response = whole ? whole_response(stream) : streamed_response(stream);
  if (response == nullptr) return MHD_NO;
  add_common_headers(server, response);
  add_cache_headers(response, etag);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (origin.sandboxed && runs_script(type)) {
    MHD_add_response_header(response, "Content-Security-Policy", "sandbox");
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
  if (status == MHD_HTTP_PARTIAL_CONTENT) {
    const std::string content_range =
        gateway_join({"bytes ", std::to_string(range.first), "-", std::to_string(range.last), "/",
                      std::to_string(size)});
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, content_range.c_str());
  }
  if (whole && status == MHD_HTTP_OK && origin.cache_key != nullptr) {
    return queue_and_keep(server, connection, *origin.cache_key, response);
  }
  return queue(connection, status, response);
}

// The state of one listing response, released by the library through
// release_listing like a Stream. The entries are shared with every other
// response listing the same directory.
struct ListingStream {
  GatewayServer* server;
  std::shared_ptr<const GatewayListingEntries> entries;
  GatewayListing listing;
  std::uint64_t sent = 0;  // bytes of the page handed to the library
};

struct Collected {
  GatewayListingEntries entries;
};

int collect_entry(void* arg, const GatewayEntry* entry) {
  auto* collected = static_cast<Collected*>(arg);
  const CidText cid_text = cid_binary_text(entry->cid);
  gateway_listing_add(&collected->entries,
                      std::string_view(reinterpret_cast<const char*>(entry->name), entry->name_sz),
                      cid_text.text, entry->size,
                      entry->kind == GATEWAY_NODE_FILE        ? GATEWAY_LISTING_FILE
                      : entry->kind == GATEWAY_NODE_DIRECTORY ? GATEWAY_LISTING_DIRECTORY
                                                              : 0);
  return 1;
}

// The packed entries of the directory `dir_cid_text` while a response
// still holds them, else null.
std::shared_ptr<const GatewayListingEntries> shared_entries(GatewayServer* server,
                                                            const std::string& dir_cid_text) {
  const std::lock_guard<std::mutex> lock(server->listings_mutex);
  const auto found = server->listings.find(dir_cid_text);
  return found != server->listings.end() ? found->second.lock() : nullptr;
}

// Offers `made`, the entries of `dir_cid_text`, for sharing and returns the
// record to use: one that another request made meanwhile, else `made`.
// Records no response holds any more are dropped from the table here.
std::shared_ptr<const GatewayListingEntries> share_entries(
    GatewayServer* server, const std::string& dir_cid_text,
    std::shared_ptr<const GatewayListingEntries> made) {
  const std::lock_guard<std::mutex> lock(server->listings_mutex);
  std::erase_if(server->listings, [](const auto& held) { return held.second.expired(); });
  const auto [at, added] = server->listings.try_emplace(dir_cid_text, made);
  if (!added) {
    std::shared_ptr<const GatewayListingEntries> held = at->second.lock();
    if (held != nullptr) return held;
    at->second = made;  // its last response went since the sweep
  }
  return made;
}

ssize_t read_listing(void* cls, std::uint64_t pos, char* buf, size_t max) {
  auto* stream = static_cast<ListingStream*>(cls);
  // The page is made once, front to back: the library asks for it in order.
  if (pos != stream->sent) return MHD_CONTENT_READER_END_WITH_ERROR;
  const std::size_t n = gateway_listing_read(&stream->listing, buf, max);
  if (n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  stream->sent += n;
  return static_cast<ssize_t>(n);
}

void release_listing(void* cls) {
  auto* stream = static_cast<ListingStream*>(cls);
  GatewayServer* server = stream->server;
  delete stream;
  server->open_responses.fetch_sub(1);
}

// Serves the directory `dir` (released here) reached by `path`: its
// index.html, else a listing.
MHD_Result send_directory(GatewayServer* server, MHD_Connection* connection, bool is_get,
                          const GatewayPath& path, GatewayNode* dir,
                          const std::string& dir_cid_text, const ServedOrigin& origin) {
  const GatewayContent& content = server->content;

  // index.html is looked up in the directory at hand, which is not fetched again.
  GatewayNode index{};
  OsError error{};
  const int found = content.lookup(content.source, dir, "index.html", &index, &error);
  if (found == GATEWAY_CONTENT_OK && index.kind == GATEWAY_NODE_FILE) {
    content.release(content.source, dir);
    return send_file(server, connection, is_get, &index, "index.html",
                     etag_of(cid_binary_text(&index.cid).text), origin);
  }
  if (found == GATEWAY_CONTENT_OK) content.release(content.source, &index);
  if (found != GATEWAY_CONTENT_OK && found != GATEWAY_CONTENT_NO_SUCH_NAME) {
    content.release(content.source, dir);
    return send_error(server, connection, status_of(found), reason_of(found, error));
  }

  const std::string etag = etag_of(dir_cid_text);
  if (precondition_failed(connection, etag)) {
    content.release(content.source, dir);
    return send_precondition_failed(server, connection);
  }

  std::shared_ptr<const GatewayListingEntries> entries = shared_entries(server, dir_cid_text);
  if (entries == nullptr) {
    auto collected = std::make_shared<Collected>();
    OsError list_error{};
    const int listed =
        content.list(content.source, dir, collect_entry, collected.get(), &list_error);
    if (listed != GATEWAY_CONTENT_OK) {
      content.release(content.source, dir);
      return send_error(server, connection, status_of(listed), reason_of(listed, list_error));
    }
    // The packed entries grew by doubling; they are kept as long as the
    // slowest client takes to read a page of them.
    collected->entries.packed.shrink_to_fit();
    entries =
        share_entries(server, dir_cid_text,
                      std::shared_ptr<const GatewayListingEntries>(collected, &collected->entries));
  }
  content.release(content.source, dir);

  auto* stream = new (std::nothrow) ListingStream{server, std::move(entries), {}};
  if (stream == nullptr) return MHD_NO;
  gateway_listing_begin(&stream->listing, path.cid_text, path.names, dir_cid_text,
                        stream->entries.get(), origin.cid_links);
  // A 304 carries the page's length, so the entries are read for it too.
  if (not_modified(connection, etag)) {
    const std::uint64_t length = stream->listing.page_size;
    delete stream;
    return send_not_modified(server, connection, etag, length);
  }

  server->open_responses.fetch_add(1);
  MHD_Response* response = MHD_create_response_from_callback(
      stream->listing.page_size, kListingBlock, read_listing, stream, release_listing);
  if (response == nullptr) {
    release_listing(stream);
    return MHD_NO;
  }
  add_common_headers(server, response);
  add_cache_headers(response, etag);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
  return queue(connection, MHD_HTTP_OK, response);
}

// Serves `path` (a /zavu/ path, or one below a root's origin as if it were)
// on the origin `host` names; `raw_path` is the request's path as it came.
MHD_Result serve_content(GatewayServer* server, MHD_Connection* connection, bool is_get,
                         std::string_view raw_path, const GatewayPath& path,
                         const GatewayHost& host, const std::string* cache_key) {
  const GatewayContent& content = server->content;
  // The CID is read once, here; its binary form travels from now on.
  CidBinary root{};
  CidError cid_error{};
  if (cid_binary_from_text(path.cid_text.data(), path.cid_text.size(), &root, &cid_error) != 1) {
    if (cid_error.reason == CID_E_DIGEST_SIZE) {
      return send_error(server, connection, MHD_HTTP_NOT_IMPLEMENTED,
                        "the CID cannot name a file graph block");
    }
    char why[256];
    cid_error_message(&cid_error, why, sizeof why);
    return send_error(
        server, connection, MHD_HTTP_BAD_REQUEST,
        gateway_join({"'", gateway_safe_text(path.cid_text, 200), "' is not a CID: ", why}));
  }
  ServedOrigin origin;
  origin.cache_key = cache_key;
  std::string label;
  if (host.kind == GatewayHostKind::subdomain) {
    origin.cid_links = gateway_path_origin(host) + "/zavu/";
  } else if (server->use_subdomains && gateway_root_label(root, &label)) {
    // The root's own origin: the rest of the path after /zavu/<cid>, as it came.
    const std::size_t rest = raw_path.find('/', std::string_view("/zavu/").size());
    const std::string location =
        gateway_root_origin(host, label) +
        (rest == std::string_view::npos ? "/" : location_of(raw_path.substr(rest)));
    return send_redirect(server, connection, MHD_HTTP_FOUND, location);
  } else {
    origin.sandboxed = true;
  }
  std::vector<const char*> names;
  for (const std::string& name : path.names) names.push_back(name.c_str());
  GatewayNode node{};
  OsError error{};
  const int result =
      content.resolve(content.source, &root, names.data(), names.size(), &node, &error);
  if (result != GATEWAY_CONTENT_OK) {
    return send_error(server, connection, status_of(result), reason_of(result, error));
  }
  const std::string cid_text = cid_binary_text(&node.cid).text;

  MHD_Result queued = MHD_NO;
  if (node.kind == GATEWAY_NODE_DIRECTORY) {
    if (!path.trailing_slash) {
      // RFC 9110 §15.4.2: 301, the new URI in Location. Relative links in
      // the listing and in index.html resolve against the URL with the slash.
      content.release(content.source, &node);
      queued = send_redirect(server, connection, MHD_HTTP_MOVED_PERMANENTLY,
                             location_of(raw_path) + "/");
    } else {
      queued = send_directory(server, connection, is_get, path, &node, cid_text, origin);
    }
  } else if (path.trailing_slash &&
             !(path.names.empty() && host.kind == GatewayHostKind::subdomain)) {
    // A file's own origin has one path for it, "/", where the path gateway
    // sends it; elsewhere a slash after a file names nothing.
    content.release(content.source, &node);
    queued = send_error(server, connection, MHD_HTTP_NOT_FOUND,
                        "not a directory: the path names a file, but ends in '/'");
  } else {
    const std::string_view name = path.names.empty() ? std::string_view() : path.names.back();
    queued = send_file(server, connection, is_get, &node, name, etag_of(cid_text), origin);
  }
  return queued;
}

// Marks of a request, kept in its *con_cls. The library hands the whole
// target (path and query) to measure_target before the headers are read:
// g_target_too_long marks one over the limit. The handler then sets
// g_headers_seen: it is called once for the header section, then for each
// piece of a body, then once more.
char g_target_too_long;
char g_headers_seen;

void* measure_target(void* /*cls*/, const char* target, MHD_Connection* /*connection*/) {
  return std::strlen(target) > GATEWAY_MAX_TARGET_LEN ? &g_target_too_long : nullptr;
}

MHD_Result collect_field(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  static_cast<std::vector<GatewayField>*>(cls)->push_back(
      {key, value != nullptr ? std::string_view(value) : std::string_view()});
  return MHD_YES;
}

// The framing rules over the fields the library parsed, for every request
// of a connection (gateway/request_rules.h). A response queued now, before
// the library reads a body, makes it close the connection, as a request of
// doubtful framing requires.
GatewayHeadCheck check_framing(MHD_Connection* connection, std::string_view version) {
  std::vector<GatewayField> fields;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_field, &fields);
  return gateway_check_fields(fields.data(), fields.size(), version != MHD_HTTP_VERSION_1_0);
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char* version, const char* /*upload_data*/, size_t* upload_data_size,
                      void** con_cls) {
  auto* server = static_cast<GatewayServer*>(cls);
  const bool first_call = *con_cls != &g_headers_seen;
  const bool target_too_long = *con_cls == &g_target_too_long;
  *con_cls = &g_headers_seen;
  if (first_call) {
    gateway_gate_request_begun(server->gate, connection);
    const GatewayHeadCheck framing = check_framing(connection, version);
    if (framing.status != 0) return send_error(server, connection, framing.status, framing.reason);
  }
  if (target_too_long) {
    return send_error(server, connection, MHD_HTTP_URI_TOO_LONG,
                      gateway_join({"the request path and query are longer than ",
                                    std::to_string(GATEWAY_MAX_TARGET_LEN), " bytes"}));
  }
  HeaderSum headers;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, add_header_size, &headers);
  if (headers.bytes > GATEWAY_MAX_HEADER_BYTES) {
    return send_error(server, connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                      gateway_join({"the header fields hold more than ",
                                    std::to_string(GATEWAY_MAX_HEADER_BYTES), " bytes"}));
  }

  const std::string_view verb(method);
  const bool is_get = verb == MHD_HTTP_METHOD_GET;
  if (verb == MHD_HTTP_METHOD_OPTIONS) {
    // RFC 9110 §9.3.7: the methods this resource allows, in Allow.
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    add_common_headers(server, response);
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, kAllow);
    return queue(connection, MHD_HTTP_NO_CONTENT, response);
  }
  if (!is_get && verb != MHD_HTTP_METHOD_HEAD) {
    return send_error(server, connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                      gateway_join({"method ", gateway_safe_text(verb, 64),
                                    " is not allowed: the gateway is read-only (GET, HEAD, "
                                    "OPTIONS)"}));
  }

  // Answer once the request is complete: a response queued while the
  // library still reads the request makes it close the connection, which
  // keep-alive must not pay for. A body sent with GET or HEAD is read and
  // dropped.
  if (first_call) return MHD_YES;
  if (*upload_data_size != 0) {
    *upload_data_size = 0;
    return MHD_YES;
  }

  // An absolute-form target is served as its path (RFC 9112 §3.2.2).
  std::string_view raw_path;
  std::string_view authority;
  if (!gateway_target_path(url, &raw_path, &authority)) {
    return send_error(server, connection, MHD_HTTP_BAD_REQUEST,
                      "the request target is neither a path nor an absolute http URL");
  }
  const std::string_view host_field =
      !authority.empty() ? authority : header_value(connection, MHD_HTTP_HEADER_HOST);
  GatewayHost host = gateway_read_host(host_field, server->public_hosts);
  if (host.kind == GatewayHostKind::refused) {
    if (!server->accept_any_host) {
      return send_error(server, connection, MHD_HTTP_BAD_REQUEST, host.reason);
    }
    host.kind = GatewayHostKind::path;
    host.base = "localhost";
  }
  // A GET without conditions or ranges of a small file served a moment ago
  // gets the response sent then.
  const std::string* key = nullptr;
  if (is_get && !has_header(connection, MHD_HTTP_HEADER_RANGE) &&
      !has_header(connection, MHD_HTTP_HEADER_IF_RANGE) &&
      !has_header(connection, MHD_HTTP_HEADER_IF_MATCH) &&
      !has_header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH)) {
    key = cache_key(host, raw_path);
    if (const std::shared_ptr<MHD_Response> cached = cached_response(server, *key)) {
      return MHD_queue_response(connection, MHD_HTTP_OK, cached.get());
    }
  }
  // Below a root's origin, a path is a path below the root.
  const GatewayPath path = host.kind == GatewayHostKind::subdomain
                               ? gateway_parse_path(gateway_join({"/zavu/", host.root, raw_path}))
                               : gateway_parse_path(raw_path);
  switch (path.route) {
    case GatewayRoute::root:
      if (!server->root_redirect.empty()) {
        return send_redirect(server, connection, MHD_HTTP_FOUND, server->root_redirect);
      }
      return send_error(server, connection, MHD_HTTP_NOT_FOUND,
                        "nothing here: content is at /zavu/<cid>[/<path>]");
    case GatewayRoute::unknown:
      return send_error(server, connection, MHD_HTTP_NOT_FOUND,
                        "not found: content is at /zavu/<cid>[/<path>]");
    case GatewayRoute::bad:
      return send_error(server, connection, MHD_HTTP_BAD_REQUEST, path.reason);
    case GatewayRoute::content:
      break;
  }
  return serve_content(server, connection, is_get, raw_path, path, host, key);
}

// The trimmer's thread: every kTrimEvery, the file responses that the
// library has not asked for bytes since kIdleBeforeTrim (their clients do
// not read) free the blocks of their walks, and the heap gives the pages
// back, as it does after responses ended. A response being read at that
// moment is passed over.
void trim_idle_streams(GatewayServer* server) {
  std::unique_lock<std::mutex> lock(server->streams_mutex);
  std::size_t peak = 0;  // open responses at most since the heap was last trimmed
  auto heap_trimmed = std::chrono::steady_clock::now();
  bool heap_dirty = false;  // freed memory the heap may hold on to
  while (!server->stopping) {
    server->trimmer_wake.wait_for(lock, kTrimEvery);
    const auto now = std::chrono::steady_clock::now();
    const auto open = static_cast<std::size_t>(server->open_responses.load());
    peak = std::max(peak, open);
    bool trimmed = false;
    for (Stream* stream : server->streams) {
      std::unique_lock<std::mutex> reading(stream->mutex, std::try_to_lock);
      if (!reading.owns_lock() || stream->trimmed || now - stream->last_read < kIdleBeforeTrim) {
        continue;
      }
      trim_stream(stream);
      trimmed = true;
    }
    // What was freed stays with the heap until it is told otherwise: after
    // trims, and once a crowd of responses has mostly ended, at most once a
    // second, since each time walks the whole heap.
    heap_dirty = heap_dirty || trimmed || (peak >= kCrowd && open <= peak / 2);
    if (heap_dirty && now - heap_trimmed >= kHeapTrimEvery) {
      malloc_trim(0);
      heap_trimmed = now;
      heap_dirty = false;
      peak = open;
    }
  }
}

// Copies the root redirect and the configured headers into *server. A
// header the gateway sets itself is left out: its own Content-Type,
// nosniff and the rest must be the only ones sent. Refuses a field that
// would break the response head.
bool take_configured_fields(const GatewayOptions* options, GatewayServer* server,
                            OsError* opt_error) {
  if (options->opt_root_redirect != nullptr) {
    if (const char* fault = repo_config_gateway_root_redirect_fault(options->opt_root_redirect)) {
      os_error_set(opt_error, 0, "the root redirect: %s", fault);
      return false;
    }
    server->root_redirect = options->opt_root_redirect;
  }
  server->use_subdomains = options->use_subdomains != 0;
  server->accept_any_host = options->accept_any_host != 0;
  for (unsigned i = 0; i < options->public_host_cnt; ++i) {
    const char* name = options->opt_public_hosts[i];
    if (const char* fault = repo_config_gateway_host_fault(name)) {
      os_error_set(opt_error, 0, "the public gateway %s: %s", gateway_safe_text(name, 64).c_str(),
                   fault);
      return false;
    }
    server->public_hosts.emplace_back(name);
  }
  if (options->opt_headers == nullptr) return true;
  for (int i = 0; i < options->opt_headers->num_elements; ++i) {
    const HTTPHeader* header = options->opt_headers->headers[i];
    if (header == nullptr || header->header == nullptr || header->value == nullptr) continue;
    if (const char* fault = repo_config_gateway_header_fault(header->header, header->value)) {
      os_error_set(opt_error, 0, "the header %s: %s", gateway_safe_text(header->header, 64).c_str(),
                   fault);
      return false;
    }
    if (repo_config_gateway_header_is_own(header->header) == 0) {
      server->headers.emplace_back(header->header, header->value);
    }
  }
  return true;
}

void stop_trimmer(GatewayServer* server) {
  if (!server->trimmer.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(server->streams_mutex);
    server->stopping = true;
  }
  server->trimmer_wake.notify_all();
  server->trimmer.join();
}

}  // namespace

int gateway_start(const GatewayOptions* options, const GatewayContent* content,
                  GatewayServer** server, OsError* opt_error) {
  *server = nullptr;
  ListenAddress address{};
  if (repo_config_listen_address_parse(options->listen_address, &address, opt_error) != 1) return 0;

  auto* made = new (std::nothrow) GatewayServer;
  if (made == nullptr) {
    os_error_set(opt_error, ENOMEM, "out of memory");
    return 0;
  }
  made->content = *content;
  if (options->hold_budget != 0) made->held_budget = options->hold_budget;
  if (options->response_cache_ms != 0) {
    made->cache_life = std::chrono::milliseconds(options->response_cache_ms);
  }
  if (!take_configured_fields(options, made, opt_error)) {
    delete made;
    return 0;
  }

  made->listen_fd = repo_config_listen_address_open(&address, kListenBacklog, "the gateway",
                                                    &made->port, opt_error);
  if (made->listen_fd < 0) {
    delete made;
    return 0;
  }
  made->url = gateway_join({"http://", address.host, ":", std::to_string(made->port)});

  const unsigned threads = options->thread_cnt != 0 ? options->thread_cnt : GATEWAY_DEFAULT_THREADS;
  const unsigned limit =
      options->connection_limit != 0 ? options->connection_limit : GATEWAY_DEFAULT_CONNECTIONS;
  const unsigned timeout =
      options->idle_timeout_s != 0 ? options->idle_timeout_s : GATEWAY_DEFAULT_IDLE_TIMEOUT_S;
  GatewayGateOptions gate_options{};
  gate_options.connection_limit = limit;
  gate_options.address_limit = options->address_limit != 0
                                   ? options->address_limit
                                   : GATEWAY_DEFAULT_CONNECTIONS_PER_ADDRESS;
  gate_options.head_timeout_s =
      options->head_timeout_s != 0 ? options->head_timeout_s : GATEWAY_DEFAULT_HEAD_TIMEOUT_S;
  gate_options.idle_timeout_s = timeout;
  if (gateway_gate_new(&gate_options, made->listen_fd, &made->gate, opt_error) != 1) {
    close(made->listen_fd);
    delete made;
    return 0;
  }
  // The gate accepts and counts connections; the library's own limit is
  // above its, so that it never turns away one the gate let through.
  unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET;
  if (address.family == AF_INET6) flags |= MHD_USE_IPv6;
  made->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, on_request, made, MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_LIMIT, limit + threads + 16, MHD_OPTION_CONNECTION_TIMEOUT, timeout,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, GATEWAY_CONNECTION_BUFFER, MHD_OPTION_UNESCAPE_CALLBACK,
      keep_escapes, nullptr, MHD_OPTION_URI_LOG_CALLBACK, measure_target, nullptr,
      MHD_OPTION_NOTIFY_CONNECTION, gateway_gate_notify, made->gate, MHD_OPTION_NOTIFY_COMPLETED,
      gateway_gate_completed, made->gate, MHD_OPTION_END);
  if (made->daemon == nullptr) {
    gateway_gate_free(made->gate);
    close(made->listen_fd);
    delete made;
    os_error_set(opt_error, 0, "the HTTP library could not start the gateway on %s", address.host);
    return 0;
  }
  try {
    made->trimmer = std::thread(trim_idle_streams, made);
  } catch (const std::system_error& e) {
    os_error_set(opt_error, e.code().value(), "cannot start the gateway's trimming thread");
  }
  if (!made->trimmer.joinable() || gateway_gate_start(made->gate, made->daemon, opt_error) != 1) {
    stop_trimmer(made);
    gateway_gate_stop(made->gate);
    MHD_stop_daemon(made->daemon);
    gateway_gate_free(made->gate);
    close(made->listen_fd);
    delete made;
    return 0;
  }
  *server = made;
  return 1;
}

const char* gateway_url(const GatewayServer* server) { return server->url.c_str(); }

std::uint16_t gateway_port(const GatewayServer* server) { return server->port; }

void gateway_stop(GatewayServer* server, unsigned grace_ms) {
  if (server == nullptr) return;
  if (server->daemon != nullptr) {
    gateway_gate_stop(server->gate);  // no new connections from here on
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (server->open_responses.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The library, stopped while it reads a chunked body whose size line
    // is malformed, dereferences a null pointer in its worker: the
    // connections are closed through their sockets first, and the library
    // is stopped once it has let them all go (or after kCloseWaitMs).
    (void)gateway_gate_close_served(server->gate, kCloseWaitMs);
    MHD_stop_daemon(server->daemon);  // closes what is still open
  }
  stop_trimmer(server);
  gateway_gate_free(server->gate);
  if (server->listen_fd >= 0) close(server->listen_fd);
  delete server;
}
