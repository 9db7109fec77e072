/*
 * Turns the JSON text of a node's configuration into a RepoConfig record, from memory or from a
 * private regular file. The text is gone through twice: SyntaxCheck follows the parser's events to
 * find syntax errors, repeated keys and deep nesting, then LayoutReader walks the built document
 * section by section. The first fault stops the work and leaves its path and reason in the error
 * record. Values are collected in a zeroed temporary record, which replaces the caller's only when
 * the whole document has been read. Buffers that hold the private key, and the document's text
 * values, are wiped before they are released.
 */
#include "zavu/repo/config/reader.h"

#include <fcntl.h>
#include <mbedtls/platform_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/crypto/encoding/base64.h"
#include "os/copy_text.h"
#include "repo/config/json_syntax.h"
#include "zavu/repo/config/peer.h"

namespace {

// Ordered, so that the gateway headers keep the order of the file.
using Json = nlohmann::ordered_json;

// At the top of the document the path is empty and the key stands alone, without a leading dot.
std::string join_path(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// ----- First pass: JSON syntax, duplicated keys, nesting -----

// Line and column (both from 1) of the byte at `position` (from 1, as the
// JSON library counts) of the text.
std::pair<std::size_t, std::size_t> line_and_column(const char* text, std::size_t length,
                                                    std::size_t position) {
  const std::size_t end = std::min(position > 0 ? position - 1 : 0, length);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // The column counts bytes, not characters: a two-byte UTF-8 letter moves it by two.
  return {line, end - line_start + 1};
}

// Walks the parser's events with a stack of open lists and objects, so that
// a duplicated key can be named by its path. Nothing is built.
class SyntaxCheck final : public nlohmann::json_sax<Json> {
 public:
  // Keeps the pointers without copying, so the text and the error record must outlive the check.
  SyntaxCheck(const char* text, std::size_t length, OsError* opt_error)
      : text_(text), length_(length), error_(opt_error) {}

  // The scalar events ignore what was read; value() just moves the position in the enclosing list.
  bool null() override { return value(); }
  bool boolean(bool /*val*/) override { return value(); }
  bool number_integer(number_integer_t /*val*/) override { return value(); }
  bool number_unsigned(number_unsigned_t /*val*/) override { return value(); }
  bool number_float(number_float_t /*val*/, const string_t& /*s*/) override { return value(); }
  bool string(string_t& /*val*/) override { return value(); }
  bool binary(binary_t& /*val*/) override { return value(); }

  bool start_object(std::size_t /*elements*/) override { return open(true); }
  bool start_array(std::size_t /*elements*/) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& val) override {
    // The parser reports a key only inside an object, so there is an open frame. Keys are kept per
    // frame: {"a":1,"b":{"a":2}} passes, {"a":1,"a":2} does not.
    Frame& frame = frames_.back();
    // Stored before the duplicate test, which names it, and kept for next_path() when the member's
    // value is itself a list or object.
    frame.member = join_path(frame.path, val);
    if (!frame.keys.insert(val).second) {
      os_error_set(error_, 0, "%s: the key appears twice", frame.member.c_str());
      return false;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    const auto [line, column] = line_and_column(text_, length_, position);
    // The library's own reason, without the text it last read: that can be
    // a piece of the private key.
    std::string reason = ex.what();
    // The library puts its exception name and its own position before this phrase; cutting there
    // avoids giving the position twice.
    const std::size_t from = reason.find("syntax error while parsing");
    // In the JSON library 101 is an unexpected token and 406 a number out of range. Other errors
    // get the plain "not JSON".
    if (ex.id != 101 || from == std::string::npos) {
      reason = ex.id == 406 ? "a number too large" : "not JSON";
    } else {
      reason = reason.substr(from);
      const std::string echo = "; last read: '" + last_token + "'";
      if (const std::size_t at = reason.find(echo); at != std::string::npos) {
        reason.erase(at, echo.size());
      }
    }
    os_error_set(error_, 0, "not JSON: at line %zu, column %zu: %s", line, column, reason.c_str());
    // Returning false from an event ends the parse, so the first message is not overwritten by a
    // later one.
    return false;
  }

 private:
  // One open list or object. Objects use keys and member, lists use index; the unused fields stay
  // empty or 0.
  struct Frame {
    bool is_object;
    std::string path;  // of the list or object itself
    std::set<std::string> keys;
    std::string member;   // path of the member whose value comes next
    std::size_t index{};  // of the next list entry
  };

  // The path of the value that comes next.
  std::string next_path() {
    // The outermost value has no name, so its path is empty. Otherwise the path is that of a
    // member, such as "Addresses.Swarm", or of an entry, such as "Addresses.Swarm[2]".
    if (frames_.empty()) return "";
    Frame& frame = frames_.back();
    if (frame.is_object) return frame.member;
    return frame.path + "[" + std::to_string(frame.index) + "]";
  }

  bool value() {
    // Called once a value is complete, so index already points at the next entry. Objects need no
    // count, since key() names their members.
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().index;
    return true;
  }

  bool open(bool is_object) {
    // Taken before the push, because the name of the new list or object comes from the frame that
    // encloses it.
    std::string path = next_path();
    // The stack holds the levels already open, so the test refuses the level that would be one too
    // many.
    if (frames_.size() >= REPO_CONFIG_MAX_DEPTH) {
      os_error_set(error_, 0, "%s: nested more than %zu deep",
                   path.empty() ? "(top)" : path.c_str(), REPO_CONFIG_MAX_DEPTH);
      return false;
    }
    frames_.push_back(Frame{is_object, std::move(path), {}, {}, 0});
    return true;
  }

  bool close() {
    // The frame is removed first: the closed list or object then counts as one finished entry of
    // its parent.
    frames_.pop_back();
    return value();
  }

  const char* text_;
  std::size_t length_;
  OsError* error_;
  std::vector<Frame> frames_;
};

// ----- Second pass: the layout -----

const char* kind_of(const Json& value) {
  // Names the kind for an error message. Texts, lists and numbers are described without their
  // content, so a secret text is not shown.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// Reads the parsed document into a record, stopping at the first fault with
// its message in the error record.
class LayoutReader {
 public:
  explicit LayoutReader(OsError* opt_error) : error_(opt_error) {}

  // Reads `doc` into *out; with opt_identity, the document's Identity is
  // only checked to be there and *out gets a copy of opt_identity instead.
  bool read(Json& doc, RepoConfig* out, const Identity* opt_identity);

 private:
  // Returns false in each case, so a caller can write "return fail(...)" or put it after "||".
  bool fail(const std::string& path, const std::string& what) {
    os_error_set(error_, 0, "%s: %s", path.empty() ? "the file" : path.c_str(), what.c_str());
    return false;
  }

  bool wrong_type(const std::string& path, const char* expected, const Json& found) {
    return fail(path, std::string("expected ") + expected + ", found " + kind_of(found));
  }

  // `value` must be an object with exactly `keys`, and any of `optional`:
  // an unknown key is named first, then the first missing one in layout
  // order.
  bool object(const Json& value, const std::string& path, std::initializer_list<const char*> keys,
              std::initializer_list<const char*> optional = {}) {
    if (!value.is_object()) return wrong_type(path, "an object", value);
    // Unknown keys come before missing ones, so a misspelt key is reported under the spelling in
    // the file and not as the absence of the right one.
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      const auto is_key = [&key](const char* k) { return key == k; };
      if (std::none_of(keys.begin(), keys.end(), is_key) &&
          std::none_of(optional.begin(), optional.end(), is_key)) {
        return fail(join_path(path, key), "unknown key");
      }
    }
    for (const char* key : keys) {
      if (!value.contains(key)) return fail(join_path(path, key), "missing");
    }
    return true;
  }

  bool text_value(const Json& value, const std::string& path, char** out) {
    if (!value.is_string()) return wrong_type(path, "a text", value);
    const std::string& text = value.get_ref<const std::string&>();
    // The copy is made from a C string and would end silently at the first NUL, so a text with one
    // is refused.
    if (text.find('\0') != std::string::npos) return fail(path, "a text cannot hold U+0000");
    *out = os_copy_text(text.c_str());
    // The copy belongs to the record from here on; when a later check fails, parse_config_text
    // releases it with the rest.
    return *out != nullptr || fail(path, "out of memory");
  }

  bool text(const Json& object, const std::string& path, const char* key, char** out) {
    // at() throws on a missing key. The callers therefore run object() first, with the key among
    // the required ones; whole(), flag() and fixed() rely on the same, or on a contains() test.
    return text_value(object.at(key), join_path(path, key), out);
  }

  bool whole(const Json& object, const std::string& path, const char* key, int* out) {
    const Json& value = object.at(key);
    const std::string at = join_path(path, key);
    const std::string range =
        "a whole number from " + std::to_string(INT_MIN) + " to " + std::to_string(INT_MAX);
    // Must come first: is_number_integer() is also true for unsigned numbers, and one above
    // INT64_MAX would turn negative when read as int64_t. Compared unsigned, 3000000000 is refused
    // properly.
    if (value.is_number_unsigned()) {
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX)) {
        return fail(at, "expected " + range + ", found " + value.dump());
      }
    } else if (value.is_number_integer()) {
      const std::int64_t n = value.get<std::int64_t>();
      if (n < INT_MIN || n > INT_MAX)
        return fail(at, "expected " + range + ", found " + value.dump());
    } else if (value.is_number()) {
      // A number with a fraction or exponent lands here, so 1.0 and 1e3 are refused although their
      // values are whole.
      return fail(at, "expected " + range + ", found " + value.dump());
    } else {
      return wrong_type(at, range.c_str(), value);
    }
    *out = static_cast<int>(value.get<std::int64_t>());
    return true;
  }

  bool flag(const Json& object, const std::string& path, const char* key, int* out) {
    const Json& value = object.at(key);
    // Only the JSON words true and false count; 0, 1 and "true" are refused.
    if (!value.is_boolean()) return wrong_type(join_path(path, key), "true or false", value);
    *out = value.get<bool>() ? 1 : 0;
    return true;
  }

  // A member that the record does not carry: it must hold what the writer
  // writes there.
  bool fixed(const Json& object, const std::string& path, const char* key, const Json& expected,
             const char* spelled) {
    const Json& value = object.at(key);
    if (value == expected) return true;
    // When both are texts, naming the kind would read "expected an empty text, found a text";
    // "another text" is clearer and still does not quote it.
    const char* found = value.is_string() && expected.is_string() ? "another text" : kind_of(value);
    return fail(join_path(path, key), std::string("expected ") + spelled +
                                          " (the only value this version supports), found " +
                                          found);
  }

  // The texts of a list, checked; they stay owned by the document.
  bool texts(const Json& value, const std::string& path, std::vector<const char*>* out) {
    if (!value.is_array()) return wrong_type(path, "a list of texts", value);
    for (std::size_t i = 0; i < value.size(); ++i) {
      const Json& entry = value[i];
      const std::string at = path + "[" + std::to_string(i) + "]";
      if (!entry.is_string()) return wrong_type(at, "a text", entry);
      const std::string& text = entry.get_ref<const std::string&>();
      if (text.find('\0') != std::string::npos) return fail(at, "a text cannot hold U+0000");
      // A pointer into the document, not a copy: it has to be used before the document is changed,
      // wiped or destroyed.
      out->push_back(text.c_str());
    }
    // Lets the callers cast the number of entries to int without loss.
    if (value.size() > static_cast<std::size_t>(INT_MAX)) return fail(path, "too many entries");
    return true;
  }

  bool identity(Json& value, Identity* out);
  bool datastore(const Json& value, Datastore* out);
  bool addresses(const Json& value, Addresses* out);
  bool api(const Json& value, ApiSettings* out);
  bool gateway(const Json& value, Gateway* out);
  bool swarm(const Json& value, SwarmSettings* out);
  bool limit(const Json& conn_mgr, const char* key, unsigned* out, int* has);

  OsError* error_;
};

// A heap block of private-key bytes, wiped and released with its owner.
struct SecretBytes {
  unsigned char* data = nullptr;
  std::size_t capacity = 0;  // allocated, and wiped on release
  std::size_t length = 0;    // in use

  SecretBytes() = default;
  // Two owners of one block would wipe and free it twice, so copying is ruled out.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() {
    if (data == nullptr) return;
    // Covers the whole allocation and not just length, since a decoder or a failed read may have
    // written beyond what is counted. The library's function is used because a plain memset before
    // free may be optimised away.
    mbedtls_platform_zeroize(data, capacity);
    std::free(data);
  }
  // Meant for an empty object: it sets data without freeing an earlier block. After a failure
  // capacity is 0 and the destructor has nothing to do.
  bool allocate(std::size_t size) {
    data = static_cast<unsigned char*>(std::malloc(size));
    capacity = data != nullptr ? size : 0;
    return data != nullptr;
  }
};

// Decodes Base64 text into *bytes; only the standard form (the text the
// encoder gives back for the bytes) is accepted.
bool decode_standard_base64(const std::string& text, SecretBytes* bytes) {
  if (!bytes->allocate(kestro_crypto_encoding_base64_decode_size(text.size()) + 1)) return false;
  // A decode to zero bytes counts as a failure too, so identity() can look at the first byte
  // without a length test.
  if (kestro_crypto_encoding_base64_decode(reinterpret_cast<const unsigned char*>(text.data()),
                                           text.size(), bytes->data, bytes->capacity,
                                           &bytes->length) != 1 ||
      bytes->length == 0) {
    return false;
  }
  // Encoded again, the bytes must give the same text: no characters skipped,
  // no padding or spare bits of another form.
  SecretBytes again;
  if (!again.allocate(kestro_crypto_encoding_base64_encode_size(bytes->length))) return false;
  // "QQ==" is the standard text for the byte 0x41. "QR==" differs only in spare bits that a
  // lenient decoder drops; encoding gives "QQ==" again, so it is refused here. Lengths are
  // compared first, to keep memcmp inside both texts.
  return kestro_crypto_encoding_base64_encode(bytes->data, bytes->length, again.data,
                                              again.capacity, &again.length) == 1 &&
         again.length == text.size() && std::memcmp(again.data, text.data(), again.length) == 0;
}

bool LayoutReader::identity(Json& value, Identity* out) {
  if (!object(value, "Identity", {"PeerID", "PrivKey"})) return false;
  const Json& peer_id = value.at("PeerID");
  // Not const, unlike the peer id: the text is overwritten in the document once it has been
  // decoded.
  Json& key_text = value.at("PrivKey");
  if (!peer_id.is_string()) return wrong_type("Identity.PeerID", "a text", peer_id);
  if (!key_text.is_string()) return wrong_type("Identity.PrivKey", "a text", key_text);

  SecretBytes record;
  std::string& text = key_text.get_ref<std::string&>();
  const bool decoded = decode_standard_base64(text, &record);
  // Done before the result is looked at, so a text that fails to decode is wiped as well. PrivKey
  // must not be read from the document after this.
  mbedtls_platform_zeroize(text.data(), text.size());  // the text has served
  if (!decoded) return fail("Identity.PrivKey", "not Base64 text in its standard form");

  // The key record; or, in a file written before it, the bare DER, which
  // begins with the SEQUENCE tag where the record begins with its field tag.
  const unsigned char* der = record.data;
  std::size_t der_length = record.length;
  // With bare DER the second test is skipped, and der and der_length keep the whole decoded block.
  // Otherwise the record is opened and both are set to the key inside it.
  if (record.data[0] != 0x30 &&
      repo_config_key_record_open(record.data, record.length, &der, &der_length) != 1) {
    return fail("Identity.PrivKey",
                "not an RSA key record (08 00 12, the length, the PKCS#1 DER of the key)");
  }
  std::size_t bits = 0;
  // Writes into the output record at once. If a later check refuses the key, it is released with
  // the rest of the temporary record.
  if (kestro_crypto_rsa_read_private_key_der(der, der_length, &out->private_key, &bits) != 1) {
    return fail("Identity.PrivKey", "does not hold an RSA private key in PKCS#1 DER of at most " +
                                        std::to_string(KESTRO_CRYPTO_RSA_READ_MAX_BITS) +
                                        " bits whose numbers agree");
  }
  if (bits < REPO_CONFIG_IDENTITY_MIN_BITS) {
    return fail("Identity.PrivKey",
                "a " + std::to_string(bits) + "-bit key is too small: at least " +
                    std::to_string(REPO_CONFIG_IDENTITY_MIN_BITS) + " bits are needed");
  }

  if (repo_config_identity_derive_peer_id(out) != 1) return fail("Identity", "out of memory");
  const std::string& given = peer_id.get_ref<const std::string&>();
  // An empty PeerID is accepted. The record holds the derived id in either case; a given one
  // serves only to detect a mismatch with the key.
  if (!given.empty() && given != out->peer_id) {
    return fail("Identity.PeerID",
                "'" + given + "' is not the peer id of Identity.PrivKey, " + out->peer_id);
  }
  return true;
}

bool LayoutReader::datastore(const Json& value, Datastore* out) {
  const std::string path = "Datastore";
  // The chain stops at the first false, which keeps one message per failure. object() has to lead
  // it, as the calls after it assume that their keys exist.
  return object(value, path,
                {"Type", "Path", "StorageMax", "StorageGCWatermark", "GCPeriod", "Params", "NoSync",
                 "HashOnRead", "BloomFilterSize"}) &&
         text(value, path, "Type", &out->type) && text(value, path, "Path", &out->path) &&
         text(value, path, "StorageMax", &out->storage_max) &&
         whole(value, path, "StorageGCWatermark", &out->storage_gc_watermark) &&
         text(value, path, "GCPeriod", &out->gc_period) &&
         fixed(value, path, "Params", nullptr, "null") &&
         flag(value, path, "NoSync", &out->no_sync) &&
         flag(value, path, "HashOnRead", &out->hash_on_read) &&
         whole(value, path, "BloomFilterSize", &out->bloom_filter_size);
}

bool LayoutReader::addresses(const Json& value, Addresses* out) {
  const std::string path = "Addresses";
  std::vector<const char*> swarm;
  if (!object(value, path, {"Swarm", "API", "Gateway"}) ||
      !texts(value.at("Swarm"), "Addresses.Swarm", &swarm)) {
    return false;
  }
  // The vector points into the document; this call makes the record's own list from it.
  if (repo_config_swarm_address_init(&out->swarm, swarm.data(), static_cast<int>(swarm.size())) !=
      1) {
    return fail(path, "out of memory");
  }
  return text(value, path, "API", &out->api) && text(value, path, "Gateway", &out->gateway);
}

// Swarm.ConnMgr.<key>: a whole number from 1 to 65535 when there.
bool LayoutReader::limit(const Json& conn_mgr, const char* key, unsigned* out, int* has) {
  // An absent limit is no fault: *out keeps the default set earlier and *has stays 0.
  if (!conn_mgr.contains(key)) return true;
  int n = 0;
  if (!whole(conn_mgr, "Swarm.ConnMgr", key, &n)) return false;
  // Checked while still signed; a negative number cast to unsigned first would become a huge
  // limit.
  if (n < 1 || n > 65535) {
    return fail(std::string("Swarm.ConnMgr.") + key,
                "expected a whole number from 1 to 65535, found " + std::to_string(n));
  }
  *out = static_cast<unsigned>(n);
  *has = 1;
  return true;
}

// The Swarm section: AddrFilters (null or a list of texts; the daemon reads
// the masks), and the optional ConnMgr limits.
bool LayoutReader::swarm(const Json& value, SwarmSettings* out) {
  // Set before anything is read, so that limits missing from the file already have values when the
  // two water marks are compared.
  repo_config_swarm_settings_defaults(out);
  if (!object(value, "Swarm", {"AddrFilters"}, {"ConnMgr"})) return false;
  const Json& filters = value.at("AddrFilters");
  // null and an empty list are told apart: null leaves has_addr_filters at 0, while [] sets it to
  // 1 with no entries.
  if (!filters.is_null()) {
    std::vector<const char*> masks;
    if (!texts(filters, "Swarm.AddrFilters", &masks)) return false;
    // Borrows the list copier for addresses; the array it fills then passes to the record, so
    // copies must not be freed here.
    SwarmAddresses copies{};
    if (repo_config_swarm_address_init(&copies, masks.data(), static_cast<int>(masks.size())) !=
        1) {
      return fail("Swarm.AddrFilters", "out of memory");
    }
    out->has_addr_filters = 1;
    out->num_addr_filters = copies.num_addresses;
    out->addr_filters = copies.addresses;
  }
  if (!value.contains("ConnMgr")) return true;
  const Json& conn_mgr = value.at("ConnMgr");
  // Set even for an empty object, since the section was present in the file.
  out->has_conn_mgr = 1;
  if (!object(conn_mgr, "Swarm.ConnMgr", {}, {"LowWater", "HighWater", "HalfOpen"}) ||
      !limit(conn_mgr, "LowWater", &out->low_water, &out->has_low_water) ||
      !limit(conn_mgr, "HighWater", &out->high_water, &out->has_high_water) ||
      !limit(conn_mgr, "HalfOpen", &out->half_open, &out->has_half_open)) {
    return false;
  }
  // Runs after both limits are read, so their order in the file does not matter. A file with
  // LowWater alone is measured against the default HighWater. Equal values pass.
  if (out->low_water > out->high_water) {
    return fail("Swarm.ConnMgr.LowWater", "must not exceed Swarm.ConnMgr.HighWater (" +
                                              std::to_string(out->high_water) + ")");
  }
  return true;
}

// API.HTTPHeaders: null, or the web origins whose pages may call the API.
bool LayoutReader::api(const Json& value, ApiSettings* out) {
  if (!object(value, "API", {"HTTPHeaders"})) return false;
  const Json& headers = value.at("HTTPHeaders");
  // Nothing is written for null: the record was zeroed, which leaves a null list and a count of 0.
  if (headers.is_null()) return true;
  if (!headers.is_object()) return wrong_type("API.HTTPHeaders", "null or an object", headers);
  if (!object(headers, "API.HTTPHeaders", {"Access-Control-Allow-Origin"})) return false;
  const std::string at = "API.HTTPHeaders.Access-Control-Allow-Origin";
  std::vector<const char*> origins;
  if (!texts(headers.at("Access-Control-Allow-Origin"), at, &origins)) return false;
  if (origins.size() > static_cast<std::size_t>(REPO_CONFIG_API_ORIGINS_MAX)) {
    return fail(at, "at most " + std::to_string(REPO_CONFIG_API_ORIGINS_MAX) + " origins");
  }
  for (std::size_t i = 0; i < origins.size(); ++i) {
    const std::string_view origin(origins[i]);
    // Bytes are compared as unsigned, else those of UTF-8 text would look smaller than 0x20 where
    // char is signed.
    const bool control = std::any_of(origin.begin(), origin.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (origin.empty() || origin.size() > REPO_CONFIG_API_ORIGIN_MAX_LEN || control ||
        origin == "*") {
      return fail(at + "[" + std::to_string(i) + "]",
                  "an origin is a scheme, a host and maybe a port (\"http://localhost:3000\"), "
                  "not \"*\", without control characters, at most " +
                      std::to_string(REPO_CONFIG_API_ORIGIN_MAX_LEN) + " bytes");
    }
  }
  // The extra slot keeps the request above zero bytes for an empty list, so null can only mean a
  // failed allocation. It also leaves a null after the last origin.
  auto** copies = static_cast<char**>(std::calloc(origins.size() + 1, sizeof(char*)));
  if (copies == nullptr) return fail("API", "out of memory");
  for (std::size_t i = 0; i < origins.size(); ++i) {
    copies[i] = os_copy_text(origins[i]);
    if (copies[i] == nullptr) {
      // The copies are not yet in the record, so repo_config_free could not reach them; they are
      // released here.
      for (std::size_t k = 0; k < i; ++k) std::free(copies[k]);
      std::free(static_cast<void*>(copies));
      return fail("API", "out of memory");
    }
  }
  out->allowed_origins = copies;
  out->num_allowed_origins = static_cast<int>(origins.size());
  return true;
}

bool LayoutReader::gateway(const Json& value, Gateway* out) {
  const std::string path = "Gateway";
  if (!object(value, path, {"HTTPHeaders", "RootRedirect", "Writable", "PathPrefixes"},
              {"UseSubdomains", "PublicGateways"})) {
    return false;
  }
  const Json& headers = value.at("HTTPHeaders");
  if (!headers.is_object()) return wrong_type("Gateway.HTTPHeaders", "an object", headers);
  std::vector<const char*> names;
  std::vector<const char*> values;
  std::size_t header_bytes = 0;
  for (const auto& [name, entry] : headers.items()) {
    const std::string at = "Gateway.HTTPHeaders." + name;
    if (name.empty()) return fail(at, "a header needs a name");
    if (name.find('\0') != std::string::npos) return fail(at, "a name cannot hold U+0000");
    // A JSON list is the layout's form, but a header carries a single value: {"X-A": ["1"]}
    // passes, while [] and ["1", "2"] do not.
    if (!entry.is_array() || entry.size() != 1) {
      return fail(at, std::string("expected a list of one text, found ") +
                          (entry.is_array() ? "a list of " + std::to_string(entry.size())
                                            : std::string(kind_of(entry))));
    }
    std::vector<const char*> one;
    if (!texts(entry, at, &one)) return false;
    // Sent in every response head: a CR or LF would end the field early.
    if (const char* fault = repo_config_gateway_header_fault(name.c_str(), one[0])) {
      return fail(at, fault);
    }
    // A running total over all headers, compared after each one, so the message names the header
    // that passed the limit.
    header_bytes += name.size() + std::strlen(one[0]);
    if (header_bytes > REPO_CONFIG_GATEWAY_HEADERS_MAX_BYTES) {
      return fail(at, "the headers' names and values together exceed " +
                          std::to_string(REPO_CONFIG_GATEWAY_HEADERS_MAX_BYTES) + " bytes");
    }
    // Names and values are borrowed from the document until repo_config_gateway_http_header_init
    // copies them. The two vectors grow together, so an index stands for one header in both.
    names.push_back(name.c_str());
    values.push_back(one[0]);
  }
  if (names.size() > static_cast<std::size_t>(INT_MAX)) return fail(path, "too many headers");
  if (repo_config_gateway_http_header_init(&out->http_headers, names.data(), values.data(),
                                           static_cast<int>(names.size())) != 1) {
    return fail(path, "out of memory");
  }
  // The record has no prefixes to keep, as fixed() below accepts nothing but an empty list.
  out->path_prefixes.num_elements = 0;
  out->path_prefixes.prefixes = nullptr;
  if (!text(value, path, "RootRedirect", &out->root_redirect)) return false;
  // Checked on the copy in the record; if it is refused, the copy is released with the temporary
  // record.
  if (const char* fault = repo_config_gateway_root_redirect_fault(out->root_redirect)) {
    return fail("Gateway.RootRedirect", fault);
  }
  if (!flag(value, path, "Writable", &out->writable) ||
      !fixed(value, path, "PathPrefixes", Json::array(), "an empty list")) {
    return false;
  }
  // The default applies when the key is absent; has_use_subdomains stays 0 then, so the default
  // can be told from a 1 given in the file.
  out->use_subdomains = 1;
  if (value.contains("UseSubdomains")) {
    if (!flag(value, path, "UseSubdomains", &out->use_subdomains)) return false;
    out->has_use_subdomains = 1;
  }
  // When absent, has_public_gateways stays 0. An empty list goes on to the init call, which sets
  // it to 1.
  if (!value.contains("PublicGateways")) return true;
  std::vector<const char*> hosts;
  if (!texts(value.at("PublicGateways"), "Gateway.PublicGateways", &hosts)) return false;
  // All hosts are checked before any is copied, so a bad one costs no allocation.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (const char* fault = repo_config_gateway_host_fault(hosts[i])) {
      return fail("Gateway.PublicGateways[" + std::to_string(i) + "]", fault);
    }
  }
  return repo_config_gateway_public_gateways_init(out, hosts.data(),
                                                  static_cast<int>(hosts.size())) == 1 ||
         fail(path, "out of memory");
}

// Copies the identity `from` into the zeroed *to, every block its own.
bool copy_identity(const Identity& from, Identity* to) {
  const RsaPrivateKey& key = from.private_key;
  RsaPrivateKey& copy = to->private_key;
  // Copies the plain members and, for a moment, the pointers too. Those are cleared at once:
  // otherwise a failure below would have repo_config_free release blocks that still belong to
  // `from`.
  copy = key;
  copy.der = nullptr;
  copy.public_key_der = nullptr;
  copy.der_length = 0;
  copy.public_key_length = 0;
  if (key.der == nullptr || key.public_key_der == nullptr || from.peer_id == nullptr) return false;
  copy.der = static_cast<char*>(std::malloc(key.der_length));
  if (copy.der == nullptr) return false;
  std::memcpy(copy.der, key.der, key.der_length);
  // A length is set only once its block exists, so the two agree when the function leaves early.
  copy.der_length = key.der_length;
  copy.public_key_der = static_cast<char*>(std::malloc(key.public_key_length));
  if (copy.public_key_der == nullptr) return false;
  std::memcpy(copy.public_key_der, key.public_key_der, key.public_key_length);
  copy.public_key_length = key.public_key_length;
  to->peer_id = os_copy_text(from.peer_id);
  return to->peer_id != nullptr;
}

bool LayoutReader::read(Json& doc, RepoConfig* out, const Identity* opt_identity) {
  // Comes first because the at() calls below throw on a missing section. Exchange is the one
  // optional section and is tested with contains() instead.
  if (!object(doc, "",
              {"Identity", "Datastore", "Addresses", "Mounts", "Discovery", "Mirt", "Bootstrap",
               "Tour", "Gateway", "SupernodeRouting", "API", "Swarm"},
              {"Exchange"})) {
    return false;
  }
  if (opt_identity != nullptr) {
    // Only the two keys are required; their values are not looked at, so a placeholder for the key
    // may stand there when the identity comes from the caller.
    if (!object(doc.at("Identity"), "Identity", {"PeerID", "PrivKey"})) return false;
    if (!copy_identity(*opt_identity, &out->identity)) {
      return fail("Identity", "the identity to keep is incomplete, or out of memory");
    }
  } else if (!identity(doc.at("Identity"), &out->identity)) {
    return false;
  }
  if (!datastore(doc.at("Datastore"), &out->datastore) ||
      !addresses(doc.at("Addresses"), &out->addresses)) {
    return false;
  }

  const Json& mounts = doc.at("Mounts");
  if (!object(mounts, "Mounts", {"ZAVU", "MIRT", "FuseAllowOther"}) ||
      !text(mounts, "Mounts", "ZAVU", &out->mounts.zavu) ||
      !text(mounts, "Mounts", "MIRT", &out->mounts.mirt) ||
      !fixed(mounts, "Mounts", "FuseAllowOther", false, "false")) {
    return false;
  }

  const Json& discovery = doc.at("Discovery");
  // The order matters: MDNS must be known to be an object with both keys before its members are
  // read.
  if (!object(discovery, "Discovery", {"MDNS"}) ||
      !object(discovery.at("MDNS"), "Discovery.MDNS", {"Enabled", "Interval"}) ||
      !flag(discovery.at("MDNS"), "Discovery.MDNS", "Enabled", &out->discovery.mdns.enabled) ||
      !whole(discovery.at("MDNS"), "Discovery.MDNS", "Interval", &out->discovery.mdns.interval)) {
    return false;
  }

  const Json& mirt = doc.at("Mirt");
  if (!object(mirt, "Mirt", {"RepublishedPeriod", "RecordLifetime", "ResolveCacheSize"}) ||
      !fixed(mirt, "Mirt", "RepublishedPeriod", "", "an empty text") ||
      !fixed(mirt, "Mirt", "RecordLifetime", "", "an empty text") ||
      !whole(mirt, "Mirt", "ResolveCacheSize", &out->mirt.resolve_cache_size)) {
    return false;
  }

  std::vector<const char*> bootstrap;
  // Entries are checked to be texts without NUL; whether they are valid peer addresses is not
  // decided here.
  if (!texts(doc.at("Bootstrap"), "Bootstrap", &bootstrap)) return false;
  if (repo_config_bootstrap_peers_init(&out->peer_addresses, bootstrap.data(),
                                       static_cast<int>(bootstrap.size())) != 1) {
    return fail("Bootstrap", "out of memory");
  }

  const Json& tour = doc.at("Tour");
  if (!object(tour, "Tour", {"Last"}) || !fixed(tour, "Tour", "Last", "", "an empty text") ||
      !gateway(doc.at("Gateway"), &out->gateway)) {
    return false;
  }

  const struct {
    const char* section;
    const char* key;
  } nulls[] = {{"SupernodeRouting", "Servers"}};
  // Sections whose single key must be null. A row in the table adds another one, which also has to
  // be among the required sections above.
  for (const auto& n : nulls) {
    const Json& section = doc.at(n.section);
    if (!object(section, n.section, {n.key}) ||
        !fixed(section, n.section, n.key, nullptr, "null")) {
      return false;
    }
  }

  if (!api(doc.at("API"), &out->api)) return false;
  if (!swarm(doc.at("Swarm"), &out->swarm)) return false;
  // Stands unless the file gives a timeout. has_exchange and has_fetch_timeout record separately
  // what was present, so "Exchange": {} sets just the first.
  out->exchange.fetch_timeout = REPO_CONFIG_EXCHANGE_FETCH_TIMEOUT_DEFAULT;
  if (doc.contains("Exchange")) {
    const Json& exchange = doc.at("Exchange");
    out->exchange.has_exchange = 1;
    if (!object(exchange, "Exchange", {}, {"FetchTimeout"})) return false;
    if (exchange.contains("FetchTimeout")) {
      // Read into a local first, so a number out of range does not replace the default in the
      // record.
      int seconds = 0;
      if (!whole(exchange, "Exchange", "FetchTimeout", &seconds)) return false;
      if (seconds < 1 || seconds > REPO_CONFIG_EXCHANGE_FETCH_TIMEOUT_MAX) {
        return fail(
            "Exchange.FetchTimeout",
            "expected a whole number of seconds from 1 to 86400, found " + std::to_string(seconds));
      }
      out->exchange.fetch_timeout = seconds;
      out->exchange.has_fetch_timeout = 1;
    }
  }

  // Not in the file: the default.
  out->reprovider.interval = os_copy_text("12h");
  // The document cannot set this interval: a Reprovider section would be refused as an unknown
  // key.
  return out->reprovider.interval != nullptr || fail("Reprovider", "out of memory");
}

// Wipes every text of the document: the private key's text is among them.
void wipe_texts(Json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    mbedtls_platform_zeroize(text.data(), text.size());
  } else if (value.is_structured()) {
    // Recurses through lists and objects. The nesting limit of the first pass bounds how deep this
    // goes.
    for (Json& member : value) wipe_texts(member);
  }
}

// The readers behind both entry points.
int parse_config_text(const char* text, std::size_t text_length, const Identity* opt_identity,
                      RepoConfig* config, OsError* opt_error) {
  // Bounds the work and memory before any parsing; a text of exactly the limit is accepted.
  if (text_length > REPO_CONFIG_FILE_MAX_SIZE) {
    os_error_set(opt_error, 0, "larger than %zu bytes", REPO_CONFIG_FILE_MAX_SIZE);
    return 0;
  }
  // Has to come before the parse below, which would accept a repeated key and keep a single value
  // for it without notice.
  if (repo_config_check_json_syntax(text, text_length, opt_error) == 0) return 0;

  Json doc = Json::parse(text, text + text_length, nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, a failed parse gives a discarded value instead of throwing.
  if (doc.is_discarded()) {
    os_error_set(opt_error, 0, "not JSON");
    return 0;
  }
  RepoConfig fresh;
  // Null pointers and zero counts let repo_config_free work on a record that was filled only in
  // part. They also provide the "not given" state of the has_ fields.
  std::memset(&fresh, 0, sizeof fresh);
  LayoutReader reader(opt_error);
  const bool read = reader.read(doc, &fresh, opt_identity);
  // Before the result is tested, so both outcomes wipe the document. By now the record holds its
  // own copies and nothing points into the document.
  wipe_texts(doc);
  if (!read) {
    // *config has not been touched at this point, so after a failure the caller still has what it
    // had before. On success the struct is copied over it and ownership of the blocks moves along;
    // whatever *config held before is not released.
    repo_config_free(&fresh);
    return 0;
  }
  *config = fresh;
  return 1;
}

}  // namespace

int repo_config_check_json_syntax(const char* text, std::size_t text_length, OsError* opt_error) {
  SyntaxCheck check(text, text_length, opt_error);
  // The result is false when the parser finds an error or when one of the handlers returns false,
  // as for a repeated key. Text after the first value is an error too.
  return Json::sax_parse(text, text + text_length, &check) ? 1 : 0;
}

int repo_config_parse_config_text(const char* text, std::size_t text_length, RepoConfig* config,
                                  OsError* opt_error) {
  // A null identity tells the common reader to take the key from the document itself.
  return parse_config_text(text, text_length, nullptr, config, opt_error);
}

int repo_config_parse_config_text_with_identity(const char* text, std::size_t text_length,
                                                const Identity* identity, RepoConfig* config,
                                                OsError* opt_error) {
  // The record gets its own copy of the identity, so the caller keeps and releases the one passed
  // in. A null here acts like repo_config_parse_config_text.
  return parse_config_text(text, text_length, identity, config, opt_error);
}

int repo_config_read_config_file(const char* full_filename, RepoConfig* config,
                                 OsError* opt_error) {
  // Not through a link, and without waiting on a pipe or device.
  const int fd = open(full_filename, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Kept at once, since later calls may change errno. O_NOFOLLOW makes open fail with ELOOP when
    // the last part of the path is a link, which gets a message of its own.
    const int saved = errno;
    if (saved == ELOOP) {
      os_error_set(opt_error, saved, "%s is a symbolic link, not a regular file", full_filename);
    } else {
      os_error_set_errno(opt_error, saved, "cannot open %s", full_filename);
    }
    return 0;
  }

  int result = 0;
  SecretBytes content;
  // Runs once; each break leads to the close below, with result still 0.
  do {
    struct stat st;
    // Asks about the open descriptor and not the name, so the checks apply to the same file that
    // is read, even if the name is changed meanwhile.
    if (fstat(fd, &st) != 0) {
      os_error_set_errno(opt_error, errno, "cannot examine %s", full_filename);
      break;
    }
    if (!S_ISREG(st.st_mode)) {
      os_error_set(opt_error, 0, "%s is not a regular file", full_filename);
      break;
    }
    const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
    // Any permission bit for the group or others is refused: 0644 is reported as "readable by",
    // 0620 as "open to". Modes 0600 and 0400 pass.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      os_error_set(opt_error, 0,
                   "%s is %s other users (mode %04o), but it holds the node's private key: "
                   "make it private with 'chmod 600 %s'",
                   full_filename,
                   (st.st_mode & (S_IRGRP | S_IROTH)) != 0 ? "readable by" : "open to", mode,
                   full_filename);
      break;
    }
    // Limits the allocation that follows; parse_config_text applies the same limit to the bytes
    // actually read.
    if (static_cast<std::uintmax_t>(st.st_size) > REPO_CONFIG_FILE_MAX_SIZE) {
      os_error_set(opt_error, 0, "%s is larger than %zu bytes", full_filename,
                   REPO_CONFIG_FILE_MAX_SIZE);
      break;
    }
    // One byte more than the size, to see a file that grows meanwhile.
    if (!content.allocate(static_cast<std::size_t>(st.st_size) + 1)) {
      os_error_set(opt_error, ENOMEM, "cannot read %s: out of memory", full_filename);
      break;
    }
    bool failed = false;
    // read may return fewer bytes than asked for, so it is repeated until the end of the file or a
    // full buffer. A call interrupted by a signal is simply tried again.
    while (content.length < content.capacity) {
      const ssize_t n = read(fd, content.data + content.length, content.capacity - content.length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        os_error_set_errno(opt_error, errno, "cannot read %s", full_filename);
        failed = true;
        break;
      }
      if (n == 0) break;
      content.length += static_cast<std::size_t>(n);
    }
    if (failed) break;
    // A 100-byte file gets a 101-byte buffer. Filling it means that more came than fstat reported,
    // so the content may be a mix of two states.
    if (content.length == content.capacity) {
      os_error_set(opt_error, 0, "%s changed while it was read", full_filename);
      break;
    }
    if (repo_config_parse_config_text(reinterpret_cast<const char*>(content.data), content.length,
                                      config, opt_error) != 1) {
      // The parser's messages speak of keys or positions only; the file name is put in front of
      // them here.
      os_error_prefix(opt_error, "%s", full_filename);
      break;
    }
    result = 1;
  } while (false);
  close(fd);
  // The buffer with the file's text is wiped as it goes out of scope, on success and failure
  // alike.
  return result;
}

// Gives the default of an optional setting as text, looked up by its full dotted path. Null means
// that the key is not in the table. The text is static and must not be freed.
const char* repo_config_optional_default(const char* key) {
  static constexpr struct {
    const char* key;
    const char* value;
  } kOptional[] = {
      {"Gateway.UseSubdomains", REPO_CONFIG_GATEWAY_USE_SUBDOMAINS_DEFAULT},
      {"Gateway.PublicGateways", REPO_CONFIG_GATEWAY_PUBLIC_GATEWAYS_DEFAULT},
      {"Swarm.ConnMgr.LowWater", "8"},
      {"Swarm.ConnMgr.HighWater", "256"},
      {"Swarm.ConnMgr.HalfOpen", "64"},
      {"Exchange.FetchTimeout", "60"},
  };
  for (const auto& optional : kOptional) {
    // The match is exact, including case, and a section such as "Swarm.ConnMgr" alone finds
    // nothing.
    if (std::strcmp(optional.key, key) == 0) return optional.value;
  }
  return nullptr;
}
