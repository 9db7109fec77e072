// The API server: libmicrohttpd with a thread per connection (the API has
// few clients, each of which may hold a long command), the checks every
// request passes, and a handler thread per request joined to the connection
// by two byte queues.

#include "zavu/api/server.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/byte_queue.h"
#include "gateway/connection_gate.h"
#include "gateway/request_rules.h"
#include "zavu/gateway/gateway.h"

namespace {

constexpr int kListenBacklog = 128;
// Output held before the response starts (while the body is still read) may
// not pass this: a handler that writes more before its input ends fails.
constexpr std::size_t kOutputBeforeResponse = 64u << 20;
constexpr std::size_t kResponseBlock = 262144;
constexpr const char* kResultTrailer = "X-Zavu-Result";
// Each connection's buffer: its request head, then the pieces of its body
// the library hands over, so bigger pieces mean fewer hand-overs, and each
// of 64 concurrent adds holds one. 1 GiB added through the API: 1.33 s with
// 48 KiB, 1.22 s with 256 KiB (1.24-1.38 s locally); 64 adds of 1 MiB at
// once: VmHWM 143 MiB with 256 KiB here and in the body queue, 117-122 MiB
// with 128 KiB (bench/api_bench).
constexpr std::size_t kConnectionMemory = 131072;
// A request head must be whole within this many seconds of the connection.
constexpr unsigned kHeadTimeoutS = 10;

}  // namespace

struct ApiCall;

struct ApiServer {
  std::string token;
  std::vector<std::string> origins;
  ApiHandler handler = nullptr;
  ApiRouteCheck route_check = nullptr;
  void* cls = nullptr;
  MHD_Daemon* daemon = nullptr;
  GatewayGate* gate = nullptr;  // accepts, counts and checks each connection's first head
  int listen_fd = -1;
  std::string url;
  std::string address;
  std::mutex calls_mutex;
  std::set<ApiCall*> calls;  // requests whose handler runs
  std::atomic<int> running{0};
  unsigned idle_timeout_s = 0;  // a connection the client leaves idle this long is closed
};

// One request: its parameters, its two queues and its handler's thread.
struct ApiCall {
  ApiServer* server = nullptr;
  std::string command_path;
  std::vector<std::string> texts;  // keys and values, in pairs
  std::vector<ApiParam> params;
  std::string content_type;
  bool has_content_type = false;
  ApiByteQueue body;
  ApiByteQueue out;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  ApiOutcome outcome{};
  std::thread worker;
  MHD_Response* response = nullptr;  // the streamed response, for its trailer
  MHD_Connection* connection = nullptr;
};

namespace {

// Where the target's length is measured before the library parses it.
char g_target_too_long;

void* measure_target(void* /*cls*/, const char* uri, MHD_Connection* /*connection*/) {
  return std::strlen(uri) > API_MAX_TARGET_LEN ? &g_target_too_long : nullptr;
}

MHD_Result queue_response(MHD_Connection* connection, unsigned status, MHD_Response* response) {
  if (response == nullptr) return MHD_NO;
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Response* json_response(const ApiOutcome& outcome) {
  char json[API_OUTCOME_JSON_SIZE];
  const std::size_t length = api_outcome_json(&outcome, json, sizeof json);
  std::string body(json, length);
  body += '\n';
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (response != nullptr) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  }
  return response;
}

// A page of an allowed origin reads the answer only when it names that
// origin (the fetch standard's CORS check); it varies with the Origin field.
void add_origin_headers(MHD_Connection* connection, MHD_Response* response) {
  const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
  if (response == nullptr || origin == nullptr) return;
  MHD_add_response_header(response, "Access-Control-Allow-Origin", origin);
  MHD_add_response_header(response, "Vary", "Origin");
}

MHD_Result refuse(MHD_Connection* connection, unsigned status, int code, const std::string& text) {
  ApiOutcome outcome{};
  outcome.status = code;
  std::snprintf(outcome.message, sizeof outcome.message, "%s", text.c_str());
  MHD_Response* response = json_response(outcome);
  // Only a refusal of an allowed origin's page may be read by it; for any
  // other origin the check came first and nothing is added here.
  if (status != MHD_HTTP_FORBIDDEN) add_origin_headers(connection, response);
  if (response != nullptr && status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "POST");
  }
  if (response != nullptr && status == MHD_HTTP_UNAUTHORIZED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
  }
  return queue_response(connection, status, response);
}

// Constant-time comparison: the time taken tells nothing of how much of a
// guessed token was right.
bool same_secret(std::string_view given, std::string_view expected) {
  volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
  const std::size_t n = expected.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(expected[i])));
  }
  return diff == 0;
}

bool authorized(const ApiServer* server, MHD_Connection* connection) {
  const char* value =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (value == nullptr) return false;
  std::string_view field(value);
  constexpr std::string_view kScheme = "Bearer ";
  if (field.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(field[i])) !=
        std::tolower(static_cast<unsigned char>(kScheme[i]))) {
      return false;
    }
  }
  field.remove_prefix(kScheme.size());
  return same_secret(field, server->token);
}

bool origin_allowed(const ApiServer* server, MHD_Connection* connection) {
  const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
  if (origin == nullptr) return true;
  for (const std::string& allowed : server->origins) {
    if (allowed == origin) return true;
  }
  return false;
}

// The preflight a browser sends before a page's POST with Authorization.
MHD_Result answer_preflight(MHD_Connection* connection) {
  MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  add_origin_headers(connection, response);
  MHD_add_response_header(response, "Access-Control-Allow-Methods", "POST");
  MHD_add_response_header(response, "Access-Control-Allow-Headers", "Authorization, Content-Type");
  MHD_add_response_header(response, "Access-Control-Max-Age", "600");
  return queue_response(connection, MHD_HTTP_NO_CONTENT, response);
}

struct HeadSize {
  std::size_t bytes = 0;
};

MHD_Result add_field_size(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  static_cast<HeadSize*>(cls)->bytes +=
      std::strlen(key) + (value != nullptr ? std::strlen(value) : 0);
  return MHD_YES;
}

MHD_Result collect_field(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  static_cast<std::vector<GatewayField>*>(cls)->push_back(
      {key, value != nullptr ? std::string_view(value) : std::string_view()});
  return MHD_YES;
}

MHD_Result collect_param(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* call = static_cast<ApiCall*>(cls);
  call->texts.emplace_back(key);
  call->texts.emplace_back(value != nullptr ? value : "");
  return MHD_YES;
}

// The body stream the handler reads: the body queue.
ssize_t read_body(void* cookie, char* buffer, size_t size) {
  const long n = api_queue_take(static_cast<ApiByteQueue*>(cookie), buffer, size);
  if (n < 0) {
    errno = ECONNRESET;
    return -1;
  }
  return n;
}

// The output stream the handler writes: the output queue.
ssize_t write_out(void* cookie, const char* buffer, size_t size) {
  if (api_queue_put(static_cast<ApiByteQueue*>(cookie), buffer, size) == 0) {
    errno = EPIPE;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

void run_handler(ApiCall* call) {
  const cookie_io_functions_t body_io{read_body, nullptr, nullptr, nullptr};
  const cookie_io_functions_t out_io{nullptr, write_out, nullptr, nullptr};
  std::FILE* body = fopencookie(&call->body, "r", body_io);
  std::FILE* out = fopencookie(&call->out, "w", out_io);
  ApiOutcome outcome{};
  if (body == nullptr || out == nullptr) {
    outcome.status = 1;
    std::snprintf(outcome.message, sizeof outcome.message, "out of memory");
  } else {
    ApiRequest request{call->command_path.c_str(), call->params.data(), call->params.size(),
                       call->has_content_type ? call->content_type.c_str() : nullptr};
    call->server->handler(call->server->cls, &request, body, out, &outcome);
  }
  if (out != nullptr && std::fclose(out) != 0 && outcome.status == 0) {
    // The client went away before it had the whole output.
    outcome.status = 1;
    std::snprintf(outcome.message, sizeof outcome.message, "the client went away");
  }
  if (body != nullptr) std::fclose(body);
  // Whatever the handler left unread, the connection need not keep.
  api_queue_leave(&call->body);
  api_queue_close(&call->out);
  std::lock_guard<std::mutex> hold(call->mutex);
  call->outcome = outcome;
  call->done = true;
  call->changed.notify_all();
}

ssize_t read_output(void* cls, uint64_t /*pos*/, char* buffer, size_t max) {
  auto* call = static_cast<ApiCall*>(cls);
  // While the handler works on its next output (a block from a peer may take
  // the command's --timeout), the connection is idle by the server's doing,
  // not the client's: its idle time starts again once output comes.
  bool waiting = false;
  {
    std::lock_guard<std::mutex> hold(call->out.mutex);
    waiting = call->out.bytes == 0 && !call->out.closed && !call->out.failed;
  }
  if (waiting) MHD_set_connection_option(call->connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
  const long n = api_queue_take(&call->out, buffer, max);
  if (waiting) {
    MHD_set_connection_option(call->connection, MHD_CONNECTION_OPTION_TIMEOUT,
                              call->server->idle_timeout_s);
  }
  if (n > 0) return n;
  if (n < 0) return MHD_CONTENT_READER_END_WITH_ERROR;
  // The output ended: the handler has returned, its outcome is final.
  std::unique_lock<std::mutex> hold(call->mutex);
  call->changed.wait(hold, [&] { return call->done; });
  char json[API_OUTCOME_JSON_SIZE];
  const std::size_t length = api_outcome_json(&call->outcome, json, sizeof json);
  const std::string trailer(json, length);
  MHD_add_response_footer(call->response, kResultTrailer, trailer.c_str());
  return MHD_CONTENT_READER_END_OF_STREAM;
}

MHD_Result start_call(ApiServer* server, MHD_Connection* connection, const char* url,
                      void** con_cls) {
  auto* call = new (std::nothrow) ApiCall;
  if (call == nullptr) return MHD_NO;
  call->server = server;
  call->connection = connection;
  call->command_path = std::string(url + 5);  // after "/api/"
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect_param, call);
  for (std::size_t i = 0; i + 1 < call->texts.size(); i += 2) {
    call->params.push_back({call->texts[i].c_str(), call->texts[i + 1].c_str()});
  }
  const char* type =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (type != nullptr) {
    call->content_type = type;
    call->has_content_type = true;
  }
  call->body.cap = API_BODY_QUEUE_BYTES;
  call->out.cap = 0;  // unbounded until the response starts, within kOutputBeforeResponse
  call->out.hard_cap = kOutputBeforeResponse;
  {
    std::lock_guard<std::mutex> hold(server->calls_mutex);
    server->calls.insert(call);
  }
  server->running.fetch_add(1);
  try {
    call->worker = std::thread(run_handler, call);
  } catch (...) {
    std::lock_guard<std::mutex> hold(server->calls_mutex);
    server->calls.erase(call);
    server->running.fetch_sub(1);
    delete call;
    return MHD_NO;
  }
  *con_cls = call;
  return MHD_YES;
}

// The body is complete: answer with the handler's first output, or with its
// outcome when it ended without any.
MHD_Result answer(ApiCall* call, MHD_Connection* connection) {
  api_queue_close(&call->body);
  api_queue_wait_data(&call->out, [&] {
    std::lock_guard<std::mutex> hold(call->mutex);
    return call->done;
  });
  bool failed_silently = false;
  {
    std::unique_lock<std::mutex> hold(call->mutex);
    bool has_bytes = false;
    {
      std::lock_guard<std::mutex> out_hold(call->out.mutex);
      has_bytes = call->out.bytes > 0;
    }
    // No output: the output was closed, so the handler is returning; its
    // outcome decides the answer.
    if (!has_bytes) call->changed.wait(hold, [&] { return call->done; });
    failed_silently = !has_bytes && call->outcome.status != 0;
  }
  if (failed_silently) {
    const unsigned status =
        call->outcome.status == 2 ? MHD_HTTP_BAD_REQUEST : MHD_HTTP_INTERNAL_SERVER_ERROR;
    MHD_Response* refusal = json_response(call->outcome);
    add_origin_headers(connection, refusal);
    return queue_response(connection, status, refusal);
  }
  api_queue_set_cap(&call->out, API_OUTPUT_QUEUE_BYTES);
  MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kResponseBlock,
                                                             read_output, call, nullptr);
  if (response == nullptr) return MHD_NO;
  call->response = response;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
  MHD_add_response_header(response, "Trailer", kResultTrailer);
  add_origin_headers(connection, response);
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char* version, const char* upload_data, size_t* upload_data_size,
                      void** con_cls) {
  auto* server = static_cast<ApiServer*>(cls);
  if (*con_cls != nullptr && *con_cls != &g_target_too_long) {
    auto* call = static_cast<ApiCall*>(*con_cls);
    if (*upload_data_size != 0) {
      api_queue_put(&call->body, upload_data, *upload_data_size);
      *upload_data_size = 0;
      return MHD_YES;
    }
    return answer(call, connection);
  }
  if (*con_cls == &g_target_too_long) {
    *con_cls = nullptr;
    return refuse(connection, MHD_HTTP_URI_TOO_LONG, 1,
                  "the request path and query are longer than " +
                      std::to_string(API_MAX_TARGET_LEN) + " bytes");
  }
  gateway_gate_request_begun(server->gate, connection);
  // The framing rules the gateway follows (RFC 9112), on the fields the
  // library parsed; the gate checked the first head on the wire already.
  std::vector<GatewayField> fields;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_field, &fields);
  const GatewayHeadCheck framing =
      gateway_check_fields(fields.data(), fields.size(), std::strcmp(version, "HTTP/1.0") != 0);
  if (framing.status != 0) return refuse(connection, framing.status, 1, framing.reason);
  HeadSize head;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, add_field_size, &head);
  if (head.bytes > API_MAX_HEAD_BYTES) {
    return refuse(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, 1,
                  "the header fields are too large");
  }
  const bool has_origin =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin") != nullptr;
  if (!origin_allowed(server, connection)) {
    return refuse(connection, MHD_HTTP_FORBIDDEN, 1,
                  "requests from web pages are refused: their origin is not among "
                  "API.HTTPHeaders' Access-Control-Allow-Origin values");
  }
  if (has_origin && std::strcmp(method, MHD_HTTP_METHOD_OPTIONS) == 0) {
    return answer_preflight(connection);
  }
  if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
    return refuse(connection, MHD_HTTP_METHOD_NOT_ALLOWED, 1,
                  "every endpoint of the API takes POST");
  }
  if (!authorized(server, connection)) {
    return refuse(connection, MHD_HTTP_UNAUTHORIZED, 1,
                  "missing or wrong API token: send \"Authorization: Bearer <token>\" with "
                  "the token of <root>/api.token");
  }
  if (std::strncmp(url, "/api/", 5) != 0 || url[5] == '\0' ||
      server->route_check(server->cls, url + 5) == 0) {
    return refuse(connection, MHD_HTTP_NOT_FOUND, 1, "no such endpoint");
  }
  return start_call(server, connection, url, con_cls);
}

void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                  MHD_RequestTerminationCode toe) {
  auto* server = static_cast<ApiServer*>(cls);
  gateway_gate_completed(server->gate, connection, con_cls, toe);
  if (*con_cls == nullptr || *con_cls == &g_target_too_long) return;
  auto* call = static_cast<ApiCall*>(*con_cls);
  *con_cls = nullptr;
  if (toe != MHD_REQUEST_TERMINATED_COMPLETED_OK) {
    // The client went away, or the server stops: the handler's streams fail.
    api_queue_fail(&call->body);
    api_queue_fail(&call->out);
  }
  if (call->worker.joinable()) call->worker.join();
  {
    std::lock_guard<std::mutex> hold(server->calls_mutex);
    server->calls.erase(call);
  }
  server->running.fetch_sub(1);
  delete call;
}

void append_escaped(std::string* out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A well-formed UTF-8 sequence passes; anything else is escaped as its byte.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    bool valid = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    if (valid && len > 1) {
      out->append(text.substr(i, len));
      i += len;
      continue;
    }
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f || c >= 0x80) {
      // Bytes that are not text become U+00XX, so the object stays valid JSON.
      *out += "\\u00";
      *out += kDigits[c >> 4];
      *out += kDigits[c & 0xf];
    } else {
      *out += static_cast<char>(c);
    }
    ++i;
  }
}

}  // namespace

std::size_t api_outcome_json(const ApiOutcome* outcome, char* out, std::size_t out_sz) {
  std::string text = "{\"Message\": \"";
  append_escaped(&text, std::string_view(outcome->message,
                                         strnlen(outcome->message, sizeof outcome->message)));
  text += "\", \"Code\": ";
  text += std::to_string(outcome->status);
  text += "}";
  const std::size_t n = text.size() < out_sz ? text.size() : (out_sz > 0 ? out_sz - 1 : 0);
  if (out_sz > 0) {
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return n;
}

int api_server_start(const ApiServerOptions* options, ApiServer** server, OsError* opt_error) {
  *server = nullptr;
  ListenAddress address{};
  if (repo_config_listen_address_parse(options->listen_address, &address, opt_error) != 1) return 0;
  if (options->token == nullptr || options->token[0] == '\0' || options->handler == nullptr ||
      options->route_check == nullptr) {
    os_error_set(opt_error, EINVAL, "the API needs a token and a handler");
    return 0;
  }
  auto* made = new (std::nothrow) ApiServer;
  if (made == nullptr) {
    os_error_set(opt_error, ENOMEM, "out of memory");
    return 0;
  }
  made->token = options->token;
  for (std::size_t i = 0; i < options->allowed_origin_cnt; ++i) {
    made->origins.emplace_back(options->opt_allowed_origins[i]);
  }
  made->handler = options->handler;
  made->route_check = options->route_check;
  made->cls = options->handler_cls;
  std::uint16_t port = 0;
  made->listen_fd =
      repo_config_listen_address_open(&address, kListenBacklog, "the API", &port, opt_error);
  if (made->listen_fd < 0) {
    delete made;
    return 0;
  }
  const std::string host(address.host);
  made->url = "http://" + host + ":" + std::to_string(port);
  const bool v6 = address.family == AF_INET6;
  const std::string bare = v6 && host.size() >= 2 ? host.substr(1, host.size() - 2) : host;
  made->address = (v6 ? "/ip6/" : "/ip4/") + bare + "/tcp/" + std::to_string(port);

  const unsigned limit =
      options->connection_limit != 0 ? options->connection_limit : API_DEFAULT_CONNECTIONS;
  const unsigned timeout =
      options->idle_timeout_s != 0 ? options->idle_timeout_s : API_DEFAULT_IDLE_TIMEOUT_S;
  made->idle_timeout_s = timeout;
  // The gateway's gate in front of the library: every connection's first
  // head checked as it came on the wire, a deadline for it, and the limit
  // answered with 503 rather than a hang (clients are local: the limit per
  // address is the whole limit).
  GatewayGateOptions gate_options{};
  gate_options.connection_limit = limit;
  gate_options.address_limit = limit;
  gate_options.head_timeout_s = kHeadTimeoutS;
  gate_options.idle_timeout_s = timeout;
  if (gateway_gate_new(&gate_options, made->listen_fd, &made->gate, opt_error) != 1) {
    close(made->listen_fd);
    delete made;
    return 0;
  }
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ITC |
                   MHD_USE_NO_LISTEN_SOCKET;
  if (v6) flags |= MHD_USE_IPv6;
  made->daemon =
      MHD_start_daemon(flags, 0, nullptr, nullptr, on_request, made, MHD_OPTION_NOTIFY_CONNECTION,
                       gateway_gate_notify, made->gate, MHD_OPTION_CONNECTION_LIMIT, limit + 16,
                       MHD_OPTION_CONNECTION_TIMEOUT, timeout, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                       kConnectionMemory, MHD_OPTION_URI_LOG_CALLBACK, measure_target, nullptr,
                       MHD_OPTION_NOTIFY_COMPLETED, on_completed, made, MHD_OPTION_END);
  if (made->daemon == nullptr) {
    gateway_gate_free(made->gate);
    close(made->listen_fd);
    delete made;
    os_error_set(opt_error, 0, "the HTTP library could not start the API on %s", address.host);
    return 0;
  }
  if (gateway_gate_start(made->gate, made->daemon, opt_error) != 1) {
    MHD_stop_daemon(made->daemon);
    gateway_gate_free(made->gate);
    close(made->listen_fd);
    delete made;
    return 0;
  }
  *server = made;
  return 1;
}

const char* api_server_url(const ApiServer* server) { return server->url.c_str(); }

const char* api_server_address(const ApiServer* server) { return server->address.c_str(); }

void api_server_stop(ApiServer* server, unsigned grace_ms) {
  if (server == nullptr) return;
  if (server->daemon != nullptr) {
    gateway_gate_stop(server->gate);  // no new connections from here on
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (server->running.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
      // What still runs is cut: its streams fail, so its handler returns.
      std::lock_guard<std::mutex> hold(server->calls_mutex);
      for (ApiCall* call : server->calls) {
        api_queue_fail(&call->body);
        api_queue_fail(&call->out);
      }
    }
    MHD_stop_daemon(server->daemon);
  }
  gateway_gate_free(server->gate);
  if (server->listen_fd >= 0) close(server->listen_fd);
  delete server;
}
