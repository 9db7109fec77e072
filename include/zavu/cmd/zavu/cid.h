#pragma once

// The `cid` command and its subcommands, which work on CID text alone (no
// repository):
//   zavu cid format [-v 0|1] [-b BASE] CID...   each CID converted, one a line
//   zavu cid inspect CID                        its parts, one "name: value" a line
//   zavu cid bases                              the bases -b takes, prefix and name
// A text that is not a CID fails the command (exit status 1) with the reason
// (zavu/cid/cid.h); an unknown base or version is a usage error.
//
// Operations return 1 on success and 0 on failure; a hook's reason goes into
// request->opt_error. The definitions live in a Command owned by the caller,
// from _command_new until _command_free.

#include <cstddef>

#include "zavu/cid/cid.h"
#include "zavu/cid/cid_binary.h"
#include "zavu/commands/command.h"
#include "zavu/commands/request.h"

// zavu_cmd_zavu_cid_command_new fills the `cid` command: its help texts and
// its three subcommands as children; it runs nothing itself. Returns 1, or 0
// when an allocation fails; what was made stays for
// zavu_cmd_zavu_cid_command_free.
int zavu_cmd_zavu_cid_command_new(Command* cmd);

// zavu_cmd_zavu_cid_command_free releases what zavu_cmd_zavu_cid_command_new
// allocated. Returns 1.
int zavu_cmd_zavu_cid_command_free(Command* cmd);

// The subcommands, each built and released in the same way.
int zavu_cmd_zavu_cid_format_command_new(Command* cmd);
int zavu_cmd_zavu_cid_inspect_command_new(Command* cmd);
int zavu_cmd_zavu_cid_bases_command_new(Command* cmd);

// zavu_cmd_zavu_read_cid reads the text_len characters at `text`, a CID given
// on the command line, into `cid` (release with cid_free): the one reader of
// CID arguments of every command. Returns 1; 0 with "'<text>' is not a CID:
// <reason>" in request->opt_error (a failure of the work, exit status 1; a
// text over 100 characters is shown cut, with "..."), `cid` untouched.
int zavu_cmd_zavu_read_cid(Request* request, const char* text, std::size_t text_len, Cid* cid);

// zavu_cmd_zavu_read_cid_binary is zavu_cmd_zavu_read_cid giving the binary
// form that every command but `zavu cid` works with; a CID whose digest is
// over CID_BINARY_DIGEST_MAX bytes is refused as well. Returns 1; 0 with the
// reason in request->opt_error, `cid` untouched.
int zavu_cmd_zavu_read_cid_binary(Request* request, const char* text, std::size_t text_len,
                                  CidBinary* cid);
