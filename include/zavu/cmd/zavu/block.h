#pragma once

// The `block` command: single blocks in the local store. Subcommands:
//   zavu block put [--format raw|protobuf] [--mhtype sha2-256|sha2-512]
//                  [--cid-version 0|1] [FILE|-]   store one block, print its CID
//   zavu block get CID     write the block's bytes to standard output
//   zavu block stat CID    print "Key: <cid>" and "Size: <bytes>"
//   zavu block rm CID...   remove each block and say so
// A CID is any text `zavu cid` reads; a block that is not in the store fails
// with "block <cid> is not in the local store" (exit status 1; rm removes the
// others first).
//
// Operations return 1 on success and 0 on failure; the definition lives in a
// Command owned by the caller from _new until _free. The hooks report their
// failures through request->opt_error and write on request->out_stream.

#include "zavu/commands/command.h"

// zavu_cmd_zavu_block_command_new fills the definition of `block` (no
// options, no arguments; the four subcommands above in `children`). Returns
// 1, or 0 when an allocation fails (what was made stays for _free).
int zavu_cmd_zavu_block_command_new(Command* cmd);

// zavu_cmd_zavu_block_command_free releases what _new allocated. Returns 1.
int zavu_cmd_zavu_block_command_free(Command* cmd);
