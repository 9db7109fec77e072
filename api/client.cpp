// The API client: the daemon's files, and one HTTP/1.1 request over a TCP
// connection with a chunked body and a chunked or sized response.

#include "zavu/api/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/crypto/encoding/base64_unpadded.h"
#include "zavu/api/server.h"
#include "zavu/os/lock.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

constexpr std::size_t kMaxFileBytes = 4096;
// One bound for several inputs: a head or trailer line, the sum of the header lines, and the sized
// body of an error. Past it the response counts as broken, so none of these can grow without end
// in memory.
constexpr std::size_t kMaxHeadBytes = 65536;
constexpr std::size_t kReadBlock = 262144;
constexpr std::size_t kBodyBlock = 262144;

// Reads the small file `path` (never through a symbolic link) into *text,
// its last line break dropped. Returns 1; 0 with errno set.
int read_small_file(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  // The extra byte tells a file of exactly 4096 bytes, which is taken, from a longer one, which
  // fails with EFBIG once 4097 are in. It also keeps the room passed to read above zero, so a
  // return of 0 can mean the end of the file.
  char buffer[kMaxFileBytes + 1];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, and api_find_daemon decides by it, so the value from read is put
      // back.
      const int saved = errno;
      close(fd);
      errno = saved;
      return 0;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > kMaxFileBytes) {
      close(fd);
      errno = EFBIG;
      return 0;
    }
  }
  close(fd);
  text->assign(buffer, got);
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return 1;
}

// Loops because send may take just part of the data. MSG_NOSIGNAL turns a connection the daemon
// has closed into a false return instead of a SIGPIPE, which by default ends the process.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The ranges are fixed ASCII, so the locale has no say in what gets escaped.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Works byte by byte: a space becomes %20, and a two-byte UTF-8 letter becomes two escapes. Since
// & and = are escaped as well, a key or value cannot break the query apart.
void append_percent_encoded(std::string* out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Without the cast a byte above 0x7f could be negative, and its shift would index outside
    // kDigits.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      *out += ch;
    } else {
      *out += '%';
      *out += kDigits[c >> 4];
      *out += kDigits[c & 0xf];
    }
  }
}

// A buffered reader of the response.
struct Reader {
  // Borrowed: the reader does not close it, api_call does.
  int fd;
  std::vector<char> buffer = std::vector<char>(kReadBlock);
  // The bytes from start up to end are received but not yet used. One reader must serve the whole
  // response, since a single recv may bring the end of the head together with the first bytes of
  // the body.
  std::size_t start = 0;
  std::size_t end = 0;

  // Fills the buffer when empty. Returns false at the end or on an error.
  bool fill() {
    if (start < end) return true;
    start = end = 0;
    for (;;) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end = static_cast<std::size_t>(n);
      return true;
    }
  }

  // Reads a line ending in CRLF (or LF) into *line, without it.
  bool line(std::string* text, std::size_t limit) {
    text->clear();
    for (;;) {
      if (!fill()) return false;
      while (start < end) {
        const char c = buffer[start++];
        if (c == '\n') {
          if (!text->empty() && text->back() == '\r') text->pop_back();
          return true;
        }
        *text += c;
        // A carriage return counts towards the limit, the line feed does not: with a limit of 2,
        // "ab" before a bare LF passes, while "ab" before CRLF fails at its third stored byte.
        if (text->size() > limit) return false;
      }
    }
  }
};

bool write_out(std::FILE* out, const char* data, std::size_t size) {
  return size == 0 || std::fwrite(data, 1, size, out) == size;
}

// Copies `size` bytes of the body to `out`. Returns 1, 0 when the connection
// ended early, -1 when `out` failed.
int copy_body(Reader* reader, std::uint64_t size, std::FILE* out) {
  while (size > 0) {
    if (!reader->fill()) return 0;
    // Takes no more than this body owns, leaving what follows for the next reader call. With
    // 300000 bytes due and a full buffer of 262144, the first round writes 262144 and later ones
    // the remaining 37856.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, reader->end - reader->start));
    if (!write_out(out, reader->buffer.data() + reader->start, n)) return -1;
    reader->start += n;
    size -= n;
  }
  return 1;
}

// Reads a sized body into *text (an error's JSON object).
bool read_sized(Reader* reader, std::uint64_t size, std::string* text) {
  // The declared length is checked before anything is read, so an oversized body is refused
  // without being stored.
  if (size > kMaxHeadBytes) return false;
  while (text->size() < size) {
    if (!reader->fill()) return false;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(size - text->size(), reader->end - reader->start));
    text->append(reader->buffer.data() + reader->start, n);
    reader->start += n;
  }
  return true;
}

bool parse_outcome(std::string_view json, ApiOutcome* outcome) {
  // With exceptions turned off, malformed JSON gives a discarded value, which the object test
  // below rejects. *outcome stays untouched until both fields have passed their checks.
  const nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object()) return false;
  const auto message = value.find("Message");
  const auto code = value.find("Code");
  if (message == value.end() || !message->is_string() || code == value.end() ||
      !code->is_number_integer()) {
    return false;
  }
  *outcome = ApiOutcome{};
  outcome->status = code->get<int>();
  // A message longer than the field is cut, and still ends in a zero byte.
  std::snprintf(outcome->message, sizeof outcome->message, "%s",
                message->get<std::string>().c_str());
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, which a plain char above 0x7f may
    // be, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The result points into the caller's text, so it must be used before that text changes, for
// instance before the next line is read into it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// has_length tells a declared length of 0 from no usable length at all.
struct Head {
  int status = 0;
  bool chunked = false;
  bool has_length = false;
  std::uint64_t length = 0;
};

// Stops right after the empty line that ends the head, leaving the reader at the first byte of the
// body. False covers a lost connection, a malformed line and a head over its bound alike.
bool read_head(Reader* reader, Head* head) {
  std::string text;
  if (!reader->line(&text, kMaxHeadBytes) || text.rfind("HTTP/1.", 0) != 0 || text.size() < 12) {
    return false;
  }
  // In "HTTP/1.1 200 OK" the code starts at index 9, after eight characters of version and a
  // space; the length test of 12 above makes these three characters exist.
  const std::string_view code(text.data() + 9, 3);
  if (std::from_chars(code.data(), code.data() + 3, head->status).ec != std::errc()) return false;
  std::size_t total = 0;
  for (;;) {
    if (!reader->line(&text, kMaxHeadBytes)) return false;
    if (text.empty()) return true;
    // The limit given to line() bounds a single line; this sum bounds many short ones.
    total += text.size();
    if (total > kMaxHeadBytes) return false;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string_view name(text.data(), colon);
    const std::string_view value = trim(std::string_view(text).substr(colon + 1));
    // Just the lone value "chunked" counts; a list such as "gzip, chunked" leaves the flag false.
    // If the field is repeated, the last one decides.
    if (iequals(name, "Transfer-Encoding")) head->chunked = iequals(value, "chunked");
    if (iequals(name, "Content-Length")) {
      head->has_length =
          std::from_chars(value.data(), value.data() + value.size(), head->length).ec ==
          std::errc();
    }
  }
}

// Reads a chunked body to `out`, then its trailer into *outcome. Returns 1,
// 0 when the connection ended early or the framing is broken, -1 when
// `out` failed, 2 when it ended without the result trailer.
int read_chunked(Reader* reader, std::FILE* out, ApiOutcome* outcome) {
  std::string text;
  for (;;) {
    if (!reader->line(&text, 256)) return 0;
    std::uint64_t size = 0;
    const std::size_t end = text.find(';');
    // Drops a chunk extension: "40000;x" leaves "40000", which is hexadecimal for 262144. Without
    // a semicolon, end is npos and the whole line is kept.
    const std::string_view digits = trim(std::string_view(text).substr(0, end));
    if (digits.empty() ||
        std::from_chars(digits.data(), digits.data() + digits.size(), size, 16).ec != std::errc()) {
      return 0;
    }
    // The chunk of size 0 ends the data and has no data line of its own; the trailer fields follow
    // at once.
    if (size == 0) break;
    const int copied = copy_body(reader, size, out);
    if (copied != 1) return copied;
    // The line break after the chunk's data must stand alone. Anything before it means the size
    // and the data disagree, and the next size could not be trusted to be one.
    if (!reader->line(&text, 2) || !text.empty()) return 0;
  }
  bool have_result = false;
  for (;;) {
    if (!reader->line(&text, kMaxHeadBytes)) return 0;
    if (text.empty()) break;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return 0;
    if (iequals(std::string_view(text.data(), colon), "X-Zavu-Result")) {
      // A result that does not parse counts as no result, so the call ends as cut off rather than
      // as a success.
      have_result = parse_outcome(trim(std::string_view(text).substr(colon + 1)), outcome);
    }
  }
  return have_result ? 1 : 2;
}

// Returns a connected descriptor that the caller must close, or -1 with errno telling why.
int connect_to(const ApiEndpoint* endpoint) {
  const int fd = socket(endpoint->socket.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&endpoint->socket), endpoint->socket_len) !=
      0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  const int on = 1;
  // Lets a short last piece of a request leave at once instead of waiting for earlier data to be
  // acknowledged. Its result is ignored because it affects timing, not correctness.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

// Clears *endpoint first, so a missing token leaves an empty one. After a return of 0 the endpoint
// may be partly filled and must not be used.
int api_endpoint_from_address(const char* address, const char* opt_token, ApiEndpoint* endpoint,
                              OsError* opt_error) {
  *endpoint = ApiEndpoint{};
  const std::string_view text(address);
  const bool v4 = text.rfind("/ip4/", 0) == 0;
  const bool v6 = text.rfind("/ip6/", 0) == 0;
  const std::size_t tcp = text.find("/tcp/", 5);
  if ((!v4 && !v6) || tcp == std::string_view::npos || text.size() >= sizeof endpoint->address) {
    os_error_set(opt_error, EINVAL, "'%s' is not an API address of the form /ip4/A/tcp/P", address);
    return 0;
  }
  const std::string host(text.substr(5, tcp - 5));
  const std::string_view port_text = text.substr(tcp + 5);
  unsigned port = 0;
  const auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is not a digit, so "5001x" parses as 5001;
  // comparing ptr with the end rejects it. 70000 fits an unsigned and falls to the range test.
  if (parsed.ec != std::errc() || parsed.ptr != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    os_error_set(opt_error, EINVAL, "'%s' is not an API address: bad port", address);
    return 0;
  }
  if (v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&endpoint->socket);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) {
      os_error_set(opt_error, EINVAL, "'%s' is not an API address: bad IPv4 address", address);
      return 0;
    }
    endpoint->socket_len = sizeof(sockaddr_in);
    std::snprintf(endpoint->host, sizeof endpoint->host, "%s:%u", host.c_str(), port);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&endpoint->socket);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) {
      os_error_set(opt_error, EINVAL, "'%s' is not an API address: bad IPv6 address", address);
      return 0;
    }
    endpoint->socket_len = sizeof(sockaddr_in6);
    // The brackets keep the colons of the address apart from the one before the port, as in
    // "[::1]:5001". This text goes into the Host field.
    std::snprintf(endpoint->host, sizeof endpoint->host, "[%s]:%u", host.c_str(), port);
  }
  std::snprintf(endpoint->address, sizeof endpoint->address, "%s", address);
  if (opt_token != nullptr) std::snprintf(endpoint->token, sizeof endpoint->token, "%s", opt_token);
  return 1;
}

// Returns 1 with *endpoint filled, 0 when no daemon is to be used, and -1 with an error when one
// holds the lock but its files are unusable. A 0 sets no error here, so callers must tell it from
// -1.
int api_find_daemon(const char* root, ApiEndpoint* endpoint, OsError* opt_error) {
  const std::string base(root);
  std::string address;
  if (read_small_file(base + "/" + API_ADDRESS_FILE, &address) == 0) return 0;
  // The files outlive a daemon killed with SIGKILL; the lock does not.
  if (os_lock_held((base + FS_REPO_LOCK_FILE).c_str(), nullptr) == 0) return 0;
  std::string token;
  if (read_small_file(base + "/" + API_TOKEN_FILE, &token) == 0) {
    if (errno == ENOENT) return 0;  // the daemon is still starting or already stopping
    os_error_set_errno(opt_error, errno, "cannot read the daemon's token %s/%s", root,
                       API_TOKEN_FILE);
    return -1;
  }
  // The length is checked here because the endpoint's token is copied with snprintf, which would
  // cut a longer one silently.
  if (token.size() != API_TOKEN_LEN) {
    os_error_set(opt_error, EINVAL, "%s/%s does not hold a token", root, API_TOKEN_FILE);
    return -1;
  }
  if (api_endpoint_from_address(address.c_str(), token.c_str(), endpoint, opt_error) == 0) {
    os_error_prefix(opt_error, "%s/%s", root, API_ADDRESS_FILE);
    return -1;
  }
  return 1;
}

int api_token_new(char* token, std::size_t token_sz, OsError* opt_error) {
  unsigned char bytes[API_TOKEN_BYTES];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the array is full.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      os_error_set_errno(opt_error, errno, "cannot read the system's random source");
      return 0;
    }
    got += static_cast<std::size_t>(n);
  }
  // Goes in as the room for characters, one byte kept for the ending zero, and comes out as the
  // encoded length. A token_sz of 0 is caught by the test below before the encoder runs.
  std::size_t length = token_sz > 0 ? token_sz - 1 : 0;
  if (token_sz < API_TOKEN_LEN + 1 ||
      kestro_crypto_encoding_base64_unpadded_encode(
          bytes, sizeof bytes, 1, reinterpret_cast<unsigned char*>(token), &length) == 0) {
    os_error_set(opt_error, EINVAL, "no room for a token");
    return 0;
  }
  token[length] = '\0';
  explicit_bzero(bytes, sizeof bytes);
  return 1;
}

// Sends the request, then reads the answer on the same connection. Returns 1 when the daemon gave
// an outcome, even a failed one, so callers must also look at outcome->status; 0 means the
// exchange broke, and out may already hold part of the output.
int api_call(const ApiEndpoint* endpoint, const ApiCallOptions* options, std::FILE* out,
             ApiOutcome* outcome, int* opt_connected, OsError* opt_error) {
  *outcome = ApiOutcome{};
  if (opt_connected != nullptr) *opt_connected = 0;
  std::string target = "/api/";
  target += options->command_path;
  for (std::size_t i = 0; i < options->param_cnt; ++i) {
    // The parameters keep their order, and a repeated key is sent repeatedly. Two of them give a
    // target such as "/api/x?a=1&b=2".
    target += i == 0 ? '?' : '&';
    append_percent_encoded(&target, options->params[i].key);
    target += '=';
    append_percent_encoded(&target, options->params[i].value);
  }
  // The daemon refuses a longer target (414) before it reads a word of it.
  if (target.size() > API_MAX_TARGET_LEN) {
    os_error_set(opt_error, E2BIG,
                 "the arguments make a request of %zu bytes, more than the daemon's API takes "
                 "(%zu): give fewer or shorter ones at a time",
                 target.size(), API_MAX_TARGET_LEN);
    return 0;
  }
  const int fd = connect_to(endpoint);
  if (fd < 0) {
    os_error_set_errno(opt_error, errno, "cannot reach the daemon's API at %s", endpoint->address);
    return 0;
  }
  // Set before any byte is sent: a failure that leaves it 0 means the daemon received nothing of
  // this command.
  if (opt_connected != nullptr) *opt_connected = 1;

  std::string head = "POST ";
  head += target;
  head += " HTTP/1.1\r\nHost: ";
  head += endpoint->host;
  head += "\r\nAuthorization: Bearer ";
  head += endpoint->token;
  head += "\r\nConnection: close\r\n";
  if (options->opt_body != nullptr) {
    head += "Transfer-Encoding: chunked\r\nContent-Type: ";
    head += options->opt_content_type != nullptr ? options->opt_content_type
                                                 : "application/octet-stream";
    head += "\r\n\r\n";
  } else {
    head += "Content-Length: 0\r\n\r\n";
  }

  int ok = 1;
  // A failed send does not end the call: the daemon may have refused early, and its answer can
  // still be waiting to be read below.
  bool sending = send_all(fd, head.data(), head.size());
  if (sending && options->opt_body != nullptr) {
    // The data is read in at offset 16, leaving room in front for the chunk's size line and behind
    // for its CRLF, so a whole chunk goes out from one stretch of memory without copying the data.
    std::vector<char> block(kBodyBlock + 32);
    for (;;) {
      const long n = options->opt_body(options->body_cls, block.data() + 16, kBodyBlock, opt_error);
      if (n < 0) {
        // The daemon must not take a half-read input as whole: the
        // connection is cut, which fails its side.
        close(fd);
        return 0;
      }
      // 0 from the callback is the end of the input, sent as the chunk of size 0 and an empty
      // trailer. It must not go through the code below, where it would be framed as a data chunk.
      if (n == 0) {
        sending = send_all(fd, "0\r\n\r\n", 5);
        break;
      }
      char size_line[16];
      const int len = std::snprintf(size_line, sizeof size_line, "%lx\r\n", n);
      // Places the size line so that it ends where the data begins. For 262144 bytes it is "40000"
      // and CRLF, 7 bytes starting at offset 9; for 10 bytes it is "a" and CRLF, 3 bytes at offset
      // 13.
      char* start = block.data() + 16 - len;
      std::memcpy(start, size_line, static_cast<std::size_t>(len));
      std::memcpy(block.data() + 16 + n, "\r\n", 2);
      if (!send_all(fd, start, static_cast<std::size_t>(len + n + 2))) {
        sending = false;  // refused early: its answer says why
        break;
      }
    }
  }
  (void)sending;

  Reader reader{fd};
  Head response;
  if (!read_head(&reader, &response)) {
    close(fd);
    os_error_set(opt_error, EPROTO, "the daemon went away before it answered");
    return 0;
  }
  // A refusal carries its outcome as a sized JSON body; a 200 carries it in the trailer, since the
  // command's result is not known until its output has ended.
  if (response.status != 200) {
    std::string json;
    if (!response.has_length || !read_sized(&reader, response.length, &json) ||
        !parse_outcome(json, outcome)) {
      close(fd);
      os_error_set(opt_error, EPROTO, "the daemon's API answered %d without a reason",
                   response.status);
      return 0;
    }
    // A refused request must not look like a success, even if its body gives code 0.
    if (outcome->status == 0) outcome->status = 1;
    close(fd);
    return 1;
  }
  // A 200 without chunked framing has no place for the result trailer, so it takes the same path
  // as a broken connection.
  const int read = response.chunked ? read_chunked(&reader, out, outcome) : 0;
  // Saved before close, which may change it; it has a meaning just for -1, where writing to out
  // failed.
  const int write_errno = errno;
  close(fd);
  if (read == -1) {
    os_error_set_errno(opt_error, write_errno, "cannot write to standard output");
    ok = 0;
  } else if (read != 1) {
    os_error_set(opt_error, EPROTO, "the daemon went away in the middle of the command");
    ok = 0;
  }
  return ok;
}
