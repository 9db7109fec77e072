/*
 * Defines the `id` command and prints the identity held in the repository's config, as a JSON
 * object or through a template. The constructor binds id_run and the single --format option to the
 * command record. id_run then opens the repository, has the public key encoded as text, builds the
 * whole output in one string, releases the repository and only then writes. Nothing is kept
 * between runs.
 */
#include "zavu/cmd/zavu/id.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestro/crypto/encoding/base64.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/root.h"
#include "zavu/commands/context.h"
#include "zavu/repo/config/peer.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

constexpr const char* kTagline = "Show the node's identity: its peer id and public key.";
constexpr const char* kLongHelp =
    "\nPrints the node's peer id, its public key (the Base64 text of its public key\n"
    "record) and the addresses it listens on, none until the node runs, as one\n"
    "JSON object. With --format, prints the template instead, with <id> and\n"
    "<pubkey> replaced:\n"
    "\n"
    "    zavu id --format='<id>'";
constexpr const char* kFormatDescription =
    "Print this template, <id> and <pubkey> replaced, instead of the JSON object";

// Replaces every `name` in *text by `value`.
void replace_all(std::string* text, const std::string& name, const std::string& value) {
  // The search resumes after the inserted value, so a value that contains `name` cannot loop: with
  // "<id>-<id>" and "Qm1", the first hit is at 0, the next search starts at 3 and hits at 4.
  // `name` must not be empty, as an empty one would match forever.
  for (std::size_t at = text->find(name); at != std::string::npos;
       at = text->find(name, at + value.size())) {
    text->replace(at, name.size(), value);
  }
}

}  // namespace

int zavu_cmd_zavu_id_command_new(Command* cmd) {
  if (commands_command_define(cmd, kTagline, kLongHelp, id_run, 0, 1) == 0) return 0;
  if (commands_command_option_define(cmd->options[0], "format", "f", str, kFormatDescription) ==
      0) {
    return 0;
  }
  return 1;
}

int zavu_cmd_zavu_id_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}

// On success *text is a malloc'ed, NUL-terminated string that the caller releases with free; on
// failure *text is left as it was.
int zavu_cmd_zavu_id_public_key_text(const Identity* identity, char** text) {
  const RsaPrivateKey& key = identity->private_key;
  if (key.public_key_der == nullptr || key.public_key_length == 0) return 0;
  unsigned char header[REPO_CONFIG_KEY_RECORD_HEADER_MAX];
  const std::size_t header_size = repo_config_key_record_header(key.public_key_length, header);
  // The encoded record is the header, made for this key's length, followed directly by the DER
  // bytes.
  std::vector<unsigned char> record(header, header + header_size);
  record.insert(record.end(), key.public_key_der, key.public_key_der + key.public_key_length);
  const std::size_t capacity = kestro_crypto_encoding_base64_encode_size(record.size());
  auto* out = static_cast<unsigned char*>(std::malloc(capacity));
  if (out == nullptr) return 0;
  std::size_t length = 0;
  if (kestro_crypto_encoding_base64_encode(record.data(), record.size(), out, capacity, &length) !=
      1) {
    std::free(out);
    return 0;
  }
  out[length] = '\0';
  *text = reinterpret_cast<char*>(out);
  return 1;
}

int id_run(Request* request) {
  OsError* err = request->opt_error;
  FSRepo repo{};
  if (cli_open_repository(request, &repo) == 0) return 0;
  char* public_key = nullptr;
  if (zavu_cmd_zavu_id_public_key_text(&repo.config.identity, &public_key) == 0) {
    os_error_set(err, ENOMEM, "cannot write the public key: out of memory");
    fs_repo_free(&repo);
    return 0;
  }

  std::string shown;
  // Index 0 is the slot where the constructor defined --format; the two must stay in step.
  const CommandOption* format = request->cmd.options[0];
  if (format->given != 0 && format->default_string_val != nullptr) {
    shown = format->default_string_val;
    replace_all(&shown, "<id>", repo.config.identity.peer_id);
    replace_all(&shown, "<pubkey>", public_key);
  } else {
    // The ordered variant keeps the keys in insertion order; plain nlohmann::json would sort them
    // by name.
    nlohmann::ordered_json id;
    id["ID"] = repo.config.identity.peer_id;
    id["PublicKey"] = public_key;
    // While the daemon runs (this runs in it), where it listens for peers.
    id["Addresses"] = nlohmann::ordered_json::array();
    const char* addrs =
        request->invoc_context != nullptr ? request->invoc_context->opt_listen_addrs : nullptr;
    // The addresses are separated by newlines, and a trailing one adds no empty entry: "a\nb\n"
    // gives "a" and "b", then `at` stands on the NUL and the loop ends.
    for (const char* at = addrs; at != nullptr && *at != '\0';) {
      const char* end = std::strchr(at, '\n');
      if (end == nullptr) end = at + std::strlen(at);
      id["Addresses"].push_back(std::string(at, end));
      at = *end == '\n' ? end + 1 : end;
    }
    shown = id.dump(2);
  }
  // `shown` holds its own copies of the key text and the peer id, so both sources can go before
  // the write.
  std::free(public_key);
  fs_repo_free(&repo);

  return cli_write_line(request, shown.data(), shown.size());
}
