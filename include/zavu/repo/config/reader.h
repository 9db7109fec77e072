#pragma once

// The config file reader: fills a RepoConfig from the JSON text that
// repo_config_write_config_file writes, checking it as strictly as the writer
// writes it, so that writing what was read gives the same bytes for any file
// the writer wrote.
//
// The text must be one JSON object holding exactly the keys of the writer's
// layout, each once (a hand edit with a typo must not be silently ignored),
// each value of the layout's type: texts, whole numbers that fit an int,
// true or false for flags, lists of texts; the members the record does not
// carry (Datastore.Params, Mounts.FuseAllowOther, Mirt.RepublishedPeriod and
// RecordLifetime, Tour.Last, Gateway.PathPrefixes, SupernodeRouting.Servers)
// must hold the one value the writer writes, each gateway header must hold a
// list of exactly one text, and API.HTTPHeaders is null or an object whose one
// key, Access-Control-Allow-Origin, lists the web origins allowed to call the
// daemon's API (see ApiSettings in config.h). Texts
// may not hold the character U+0000. Member order is free.
//
// The identity is checked: Identity.PrivKey must be the Base64 text of the
// RSA key record (08 00 12 <L> and the PKCS#1 DER, see peer.h), in its
// standard form, holding a consistent RSA private key of
// REPO_CONFIG_IDENTITY_MIN_BITS to KESTRO_CRYPTO_RSA_READ_MAX_BITS bits; files
// written before the key record was introduced hold the bare PKCS#1 DER,
// which is read too and written back as the record. Identity.PeerID must be
// the peer id of that key, or empty (as files written before peer ids were
// derived hold it): the peer id is then derived, never taken from the file.
//
// Both operations return 1 on success and 0 on failure. On success *config
// holds a complete record whose every text, list and key block is malloc'd
// and owned by it, for repo_config_free (reprovider.interval, which the file
// does not carry, is the default "12h"; datastore.params is null); what
// *config held before is neither read nor released. On failure *config is
// untouched, nothing stays allocated, and *opt_error (when not null) says
// why: the key path of the faulty value and what is wrong with it, for
// example "Datastore.StorageMax: expected a text, found a number". Every
// buffer that held the private key's text or bytes is wiped before it is
// released; the JSON library's own scratch is not reachable to be wiped.

#include <cstddef>

#include "zavu/os/error.h"
#include "zavu/repo/config/config.h"

// REPO_CONFIG_FILE_MAX_SIZE is the largest config file read, 1 MiB: some
// hundred times a default file (about 3.5 KB with a 2048-bit key), and small
// enough that a file that is not ours costs little to refuse.
inline constexpr std::size_t REPO_CONFIG_FILE_MAX_SIZE = 1024 * 1024;

// REPO_CONFIG_MAX_DEPTH is the deepest nesting of lists and objects read;
// the layout itself goes four deep (Gateway.HTTPHeaders.<name>[0]).
inline constexpr std::size_t REPO_CONFIG_MAX_DEPTH = 16;

// repo_config_parse_config_text reads the text_length bytes at `text` (no
// terminator needed; a NUL byte is not JSON) as a config file's text into
// *config. Refusals, each with its message: text that is not JSON ("not
// JSON: syntax error at line 3, column 9: ..."), a key that appears twice in
// one object, nesting deeper than REPO_CONFIG_MAX_DEPTH, a missing or unknown
// key, a value of the wrong type or out of range, and an identity that does
// not check (see above). Texts over REPO_CONFIG_FILE_MAX_SIZE bytes are
// refused before they are parsed. Returns 1, or 0 as described above.
[[nodiscard]] int repo_config_parse_config_text(const char* text, std::size_t text_length,
                                                RepoConfig* config, OsError* opt_error);

// repo_config_parse_config_text_with_identity is
// repo_config_parse_config_text for a text whose identity is not to be read:
// Identity must be there with its two keys, of any value (as
// repo_config_write_shown_config leaves it), and *config receives a copy of
// `identity` (its peer id, its key pair and their blocks) instead. The config
// editor reads a changed shown config back with it. Returns 1, or 0 as
// repo_config_parse_config_text, also when `identity` lacks a peer id or a
// key block.
[[nodiscard]] int repo_config_parse_config_text_with_identity(const char* text,
                                                              std::size_t text_length,
                                                              const Identity* identity,
                                                              RepoConfig* config,
                                                              OsError* opt_error);

// repo_config_read_config_file reads the config file full_filename (a full
// path, used unchanged) into *config, as repo_config_parse_config_text, with
// the file name in front of every message ("/r/config: Datastore.Path:
// missing"). The file itself is refused when it cannot be opened (the
// errno's text, errno kept), when it is a symbolic link or anything but a
// regular file, when it is readable or writable by other users than its
// owner (it holds the node's private key: the message says so and gives the
// chmod that mends it), and when it is larger than REPO_CONFIG_FILE_MAX_SIZE
// bytes. Returns 1, or 0 as described above.
[[nodiscard]] int repo_config_read_config_file(const char* full_filename, RepoConfig* config,
                                               OsError* opt_error);

// repo_config_optional_default returns the JSON text of the value that a
// file leaving out the optional key `key` (a dotted path such as
// "Gateway.UseSubdomains") means, or null when `key` is not an optional key.
[[nodiscard]] const char* repo_config_optional_default(const char* key);
