#pragma once

// A private helper of the block store: the LevelDB environment it opens its
// databases with.

#include <leveldb/env.h>

// blockstore_read_env returns the process's LevelDB environment for the
// block store: LevelDB's default one, except that table files are read with
// pread into LevelDB's buffers instead of being mapped into memory. A mapped
// table keeps every page a read touched in the process's resident set, so
// streaming a large file out of the store grew the process by the file's
// size; read through pread, those pages stay in the kernel's page cache and
// count against no process. The environment lives until the process ends.
leveldb::Env* blockstore_read_env();

// blockstore_quiet_logger returns a LevelDB logger that drops every line:
// LevelDB's own LOG file would be renamed and written at every open, a
// write the store avoids when nothing is to be recovered. Lives until the
// process ends.
leveldb::Logger* blockstore_quiet_logger();
