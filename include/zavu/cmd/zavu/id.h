#pragma once

// The `id` command: shows the node's identity, read from its config: the
// peer id, the public key (Base64 of the public key record, see
// zavu/repo/config/peer.h) and the addresses it listens on (none until the
// node runs), as one JSON object, or through a template given with
// --format.
//
// Operations return 1 on success and 0 on failure, the run hook's reason in
// request->opt_error. The definition lives in a Command owned by the caller,
// from zavu_cmd_zavu_id_command_new until zavu_cmd_zavu_id_command_free; its
// texts are fixed texts of the program.

#include "zavu/commands/command.h"
#include "zavu/commands/request.h"
#include "zavu/repo/config/identity.h"

// zavu_cmd_zavu_id_command_new fills the id command's definition into `cmd`:
// no arguments, the text option "format"/"f", the run hook id_run. Returns
// 1, or 0 when an allocation fails (what was made stays for
// zavu_cmd_zavu_id_command_free).
int zavu_cmd_zavu_id_command_new(Command* cmd);

// zavu_cmd_zavu_id_command_free releases what the definition allocated.
// Returns 1.
int zavu_cmd_zavu_id_command_free(Command* cmd);

// id_run opens the repository found as every command finds it
// (cli_open_repository, which reads and checks the config) and writes on request->out_stream
// (nothing when it is null) either
//   {
//     "ID": "<peer id>",
//     "PublicKey": "<Base64 of the public key record>",
//     "Addresses": []
//   }
// and a line break, or, with --format, the template with every "<id>"
// replaced by the peer id and every "<pubkey>" by the public key's text,
// and a line break. Returns 1, or 0 with the reason in request->opt_error.
int id_run(Request* request);

// zavu_cmd_zavu_id_public_key_text stores in *text a new malloc'd text: the
// Base64 of the public key record (08 00 12 <L> <SubjectPublicKeyInfo DER>)
// of the identity's key. Returns 1, or 0 when the identity has no public key
// or memory runs out (*text is then untouched). The caller releases *text.
int zavu_cmd_zavu_id_public_key_text(const Identity* identity, char** text);
