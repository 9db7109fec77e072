/*
 * Reads CID text from the command line and prints it converted or taken apart, or lists the bases
 * such text can be written in. A table ties each subcommand name to a constructor, which declares
 * arguments and options and names the run function. The run functions find their options by slot
 * number, so a constructor and its run function have to agree on the order. A failed decode
 * becomes a message on the request and a return of 0, and a Cid that was filled is released with
 * cid_free.
 */
#include "zavu/cmd/zavu/cid.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "commands/cli/json.h"
#include "kestro/crypto/encoding/base16.h"
#include "zavu/cid/cid.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/parse.h"
#include "zavu/commands/request.h"
#include "zavu/multibase/multibase.h"
#include "zavu/os/error.h"

namespace {

const CommandEntry kSubcommands[] = {
    {"format", zavu_cmd_zavu_cid_format_command_new, zavu_cmd_zavu_cid_command_free},
    {"inspect", zavu_cmd_zavu_cid_inspect_command_new, zavu_cmd_zavu_cid_command_free},
    {"bases", zavu_cmd_zavu_cid_bases_command_new, zavu_cmd_zavu_cid_command_free},
};

constexpr const char* kCidTagline = "Read, convert and show content identifiers (CIDs).";
constexpr const char* kCidHelp =
    "A CID names content by a hash of its bytes. Version 0 is 46 Base58\n"
    "characters beginning \"Qm\"; version 1 is multibase text, lower-case base32\n"
    "(\"bafy...\", \"bafk...\") unless another base is asked for.";

constexpr const char* kFormatTagline = "Print CIDs in another version or base.";
constexpr const char* kFormatHelp =
    "Prints each CID on a line of its own, in version -v (default: as given) and\n"
    "in the base named by -b (default: base58btc for version 0, base32 for\n"
    "version 1; 'zavu cid bases' lists the names). Version 0 exists only for a\n"
    "protobuf node with a 32-byte SHA2-256 digest and is written only in\n"
    "base58btc.";
constexpr const char* kInspectTagline = "Show the parts of a CID.";
constexpr const char* kInspectHelp =
    "Prints the CID's version, codec, multihash function, digest length and\n"
    "digest, and the CID in version 1 base32 and, where one exists, version 0,\n"
    "one \"name: value\" line each; with --json, one object of the same\n"
    "names (codec and multihash as numbers, their names apart).";
constexpr const char* kBasesTagline = "List the bases of CID text.";
constexpr const char* kBasesHelp = "Prints each base that -b takes: its prefix and its name.";

// The text of `cid` in `base`, or an empty string with the reason in *error.
// Every CID text fits CID_TEXT_MAX characters and a NUL, so one call writes it.
std::string text_of(const Cid& cid, char base, CidError* error) {
  char text[CID_TEXT_MAX + 1];
  std::size_t len = 0;
  // The empty string doubles as the failure mark, so callers test empty() and only then look at
  // *error. A caller with no use for the reason passes null, as inspect_run does for version 0.
  if (cid_encode_text(&cid, base, text, sizeof text, &len, error) == 0) return "";
  return std::string(text, len);
}

// An argument as a message shows it: whole up to kShownMax characters, else
// its start and "...", so that the reason stays in sight.
constexpr std::size_t kShownMax = 100;
std::string shown(std::string_view text) {
  // substr stops at the end of a shorter text, so a 46-character CID comes back whole, while one
  // of 250 becomes its first 100 and three dots. The copy is also NUL-terminated, which %s needs
  // and a string_view does not promise.
  std::string out(text.substr(0, kShownMax));
  if (text.size() > kShownMax) out.append("...");
  return out;
}

// Says why the text_len characters at `text` are not a CID. Returns 0.
int refuse(Request* request, const char* text, std::size_t text_len, const CidError& error) {
  const std::string_view given(text, text_len);
  // Tested before the decoder's reason is used, as the length tells the user more: "Qm" and 43
  // further characters give "this is 45". A text of exactly 46 falls through to the decoder's
  // reason.
  if (given.starts_with("Qm") && text_len != 46) {
    // A version 0 CID cut short or run on when pasted.
    os_error_set(request->opt_error, 0,
                 "'%s' is not a CID: a version 0 CID is 46 characters, this is %zu",
                 shown(given).c_str(), text_len);
    return 0;
  }
  char why[160];
  os_error_set(request->opt_error, 0,
               error.reason == CID_E_DIGEST_SIZE ? "'%s' is not a CID this node keeps: %s"
                                                 : "'%s' is not a CID: %s",
               shown(given).c_str(), cid_error_message(&error, why, sizeof why));
  return 0;
}

}  // namespace

// Decodes into *cid and returns 1, or leaves the reason on the request and returns 0. The || runs
// refuse only when decoding fails, and as refuse returns 0 the whole expression is then 0. After a
// 1 the caller ends *cid with cid_free.
int zavu_cmd_zavu_read_cid(Request* request, const char* text, std::size_t text_len, Cid* cid) {
  CidError error{};
  return cid_decode_text(text, text_len, cid, &error) == 1 ||
         refuse(request, text, text_len, error);
}

int zavu_cmd_zavu_read_cid_binary(Request* request, const char* text, std::size_t text_len,
                                  CidBinary* cid) {
  CidError error{};
  return cid_binary_from_text(text, text_len, cid, &error) == 1 ||
         refuse(request, text, text_len, error);
}

namespace {

bool read_cid(Request* request, const char* text, Cid* cid) {
  return zavu_cmd_zavu_read_cid(request, text, std::strlen(text), cid) == 1;
}

// ---- zavu cid format ----

int format_run(Request* request) {
  // Slots 0 and 1 are -v and -b, as the constructor declares them. The value typed by the user is
  // read from default_string_val, and the given flag says whether there was one.
  const CommandOption* version_option = request->cmd.options[0];
  const CommandOption* base_option = request->cmd.options[1];
  const bool version_given = version_option->given != 0;
  int version = CID_VERSION_1;
  if (version_given) {
    const std::string value = version_option->default_string_val;
    if (value != "0" && value != "1") {
      return cli_usage_error(request, "option -v: version '%s' does not exist: give 0 or 1",
                             shown(value.c_str()).c_str());
    }
    version = value == "0" ? CID_VERSION_0 : CID_VERSION_1;
  }
  char base = CID_BASE_DEFAULT;
  if (base_option->given != 0) {
    const MultibaseBase* found = multibase_base_by_name(base_option->default_string_val);
    if (found == nullptr || found->supported == 0) {
      return cli_usage_error(request,
                             found == nullptr
                                 ? "option -b: no base is named '%s' (see 'zavu cid bases')"
                                 : "option -b: base '%s' is not supported (see 'zavu cid bases')",
                             shown(base_option->default_string_val).c_str());
    }
    base = found->prefix;
  }

  int count = 0;
  const char* const* texts = cli_argument_values(request, 0, &count);
  for (int i = 0; i < count; ++i) {
    Cid given{};
    // CIDs are handled one at a time and the first bad one ends the run: with three arguments and
    // a bad second, the first is already printed when 0 is returned.
    if (!read_cid(request, texts[i], &given)) return 0;
    Cid converted{};
    CidError error{};
    const int target = version_given ? version : given.version;
    const bool ok = cid_to_version(&given, target, &converted, &error) == 1;
    cid_free(&given);
    std::string text;
    if (ok) {
      // Tested after the conversion, since the version that counts is the one to be printed: a
      // "Qm" CID with -b base32 is refused, but goes on to be encoded when -v 1 is added. Naming
      // base58btc is let through, being the base of version 0 anyway.
      if (converted.version == CID_VERSION_0 && base != CID_BASE_DEFAULT &&
          base != MULTIBASE_BASE58_BTC) {
        cid_free(&converted);
        return cli_usage_error(request,
                               "'%s': a version 0 CID is written only in base58btc; add -v 1 for "
                               "another base",
                               shown(texts[i]).c_str());
      }
      text = text_of(converted, base, &error);
      cid_free(&converted);
    }
    // An empty text comes from either failure, a refused conversion or a refused encoding; both
    // leave their reason in the same error.
    if (text.empty()) {
      char why[160];
      os_error_set(request->opt_error, 0, "'%s': %s", shown(texts[i]).c_str(),
                   cid_error_message(&error, why, sizeof why));
      return 0;
    }
    if (cli_json_wanted(request)) {
      if (cli_json_say(request, {{"Given", texts[i]}, {"Cid", text}}) == 0) return 0;
    } else if (request->out_stream != nullptr) {
      std::fprintf(request->out_stream, "%s\n", text.c_str());
    }
  }
  return 1;
}

// ---- zavu cid inspect ----

// The digest in lower-case hexadecimal; a digest of a CID that was read is
// at most CID_TEXT_MAX bytes, far below the converter's limit.
std::string hex_of(const unsigned char* bytes, std::size_t size) {
  // Two characters for each byte: a 32-byte digest makes 64.
  std::string out(2 * size, '\0');
  std::size_t len = out.size();
  if (kestro_crypto_encoding_base16_encode(
          bytes, size, reinterpret_cast<unsigned char*>(out.data()), &len) == 0) {
    return "?";
  }
  return out;
}

int inspect_run(Request* request) {
  int count = 0;
  const char* const* texts = cli_argument_values(request, 0, &count);
  Cid cid{};
  if (!read_cid(request, texts[0], &cid)) return 0;
  Multihash mh{};
  (void)cid_multihash(&cid, &mh, nullptr);  // a CID that was read has one

  const char* codec_name = cid_codec_name(cid.codec);
  const char* function_name = mh_function_name(mh.code);
  CidError error{};
  Cid v1{};
  std::string v1_text;
  if (cid_to_version(&cid, CID_VERSION_1, &v1, &error) == 1) {
    v1_text = text_of(v1, MULTIBASE_BASE32, &error);
    cid_free(&v1);
  }
  if (v1_text.empty()) {
    char why[160];
    // The JSON branch below recognises a missing version 1 by this "(none" start and writes null,
    // so the two have to change together. Real text cannot be mistaken for it, as base32 multibase
    // text starts with 'b'.
    v1_text = "(none: ";
    v1_text.append(cid_error_message(&error, why, sizeof why)).append(")");
  }
  Cid v0{};
  std::string v0_text;
  // Having no version 0 is ordinary, for instance when the digest is not 32-byte SHA2-256, so no
  // reason is asked for and an empty v0_text stands for it.
  if (cid_to_version(&cid, CID_VERSION_0, &v0, nullptr) == 1) {
    v0_text = text_of(v0, CID_BASE_DEFAULT, nullptr);
    cid_free(&v0);
  }

  const std::string digest = hex_of(mh.digest, mh.digest_size);
  std::FILE* out = request->out_stream;
  if (out != nullptr && cli_json_wanted(request)) {
    // The same fields; a name or version the CID lacks is null.
    const nlohmann::ordered_json none = nullptr;
    // Both arms of a conditional need one type, hence the names and texts are wrapped to match
    // none. The ordered kind keeps the fields in the order written here. Numbers stay numbers:
    // codec 85 is 85 here and 0x55 in the text form.
    const nlohmann::ordered_json fields = {
        {"version", cid.version},
        {"codec", cid.codec},
        {"codec-name", codec_name != nullptr ? nlohmann::ordered_json(codec_name) : none},
        {"multihash", mh.code},
        {"multihash-name", function_name != nullptr ? nlohmann::ordered_json(function_name) : none},
        {"digest-length", mh.digest_size},
        {"digest", digest},
        {"cid-v1", v1_text.starts_with("(none") ? none : nlohmann::ordered_json(v1_text)},
        {"cid-v0", v0_text.empty() ? none : nlohmann::ordered_json(v0_text)}};
    cid_free(&cid);
    return cli_json_say(request, fields);
  }
  if (out != nullptr) {
    std::fprintf(out, "version: %d\n", cid.version);
    std::fprintf(out, "codec: 0x%02" PRIx64 " (%s)\n", cid.codec,
                 codec_name != nullptr ? codec_name : "unknown");
    std::fprintf(out, "multihash: 0x%02" PRIx64 " (%s)\n", mh.code,
                 function_name != nullptr ? function_name : "unknown");
    std::fprintf(out, "digest-length: %zu\n", mh.digest_size);
    std::fprintf(out, "digest: %s\n", digest.empty() ? "(empty)" : digest.c_str());
    std::fprintf(out, "cid-v1: %s\n", v1_text.c_str());
    std::fprintf(out, "cid-v0: %s\n", v0_text.empty() ? "(none)" : v0_text.c_str());
  }
  cid_free(&cid);
  return 1;
}

// ---- zavu cid bases ----

int bases_run(Request* request) {
  std::size_t count = 0;
  const MultibaseBase* bases = multibase_bases(&count);
  for (std::size_t i = 0; i < count; ++i) {
    // The same test by which format_run refuses a base, so the list leaves out what -b would turn
    // down as not supported.
    if (bases[i].supported == 0) continue;
    if (request->out_stream != nullptr) {
      std::fprintf(request->out_stream, "%c  %s\n", bases[i].prefix, bases[i].name);
    }
  }
  return 1;
}

}  // namespace

// The parent has no run function, arguments or options of its own. It points at kSubcommands,
// which is static and so outlives cmd, and the count is taken from the array, so a new row needs
// no change here.
int zavu_cmd_zavu_cid_command_new(Command* cmd) {
  cmd->children = kSubcommands;
  cmd->child_count = static_cast<int>(std::size(kSubcommands));
  return commands_command_define(cmd, kCidTagline, kCidHelp, nullptr, 0, 0);
}

int zavu_cmd_zavu_cid_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}

// Declares one argument and three options. The slots must be filled as format_run reads them, -v
// in 0 and -b in 1, with --json in the one left. A 0 from any step ends the setup and is passed
// on.
int zavu_cmd_zavu_cid_format_command_new(Command* cmd) {
  if (commands_command_define(cmd, kFormatTagline, kFormatHelp, format_run, 1, 3) == 0) return 0;
  if (cli_json_option_define(cmd->options[2]) == 0) return 0;
  if (commands_argument_string_init(cmd->arguments[0], "cid", 1, 1, "The CIDs to print") == 0) {
    return 0;
  }
  if (commands_command_option_define(cmd->options[0], "cid-version", "v", str,
                                     "The version to print: 0 or 1 (default: as given)") == 0) {
    return 0;
  }
  return commands_command_option_define(
      cmd->options[1], "base", "b", str,
      "The base to print version 1 in, by name (default: base32)");
}

int zavu_cmd_zavu_cid_inspect_command_new(Command* cmd) {
  if (commands_command_define(cmd, kInspectTagline, kInspectHelp, inspect_run, 1, 1) == 0) return 0;
  return commands_argument_string_init(cmd->arguments[0], "cid", 1, 0, "The CID to show") &&
         cli_json_option_define(cmd->options[0]);
}

int zavu_cmd_zavu_cid_bases_command_new(Command* cmd) {
  return commands_command_define(cmd, kBasesTagline, kBasesHelp, bases_run, 0, 0);
}
