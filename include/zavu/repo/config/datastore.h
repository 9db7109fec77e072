#pragma once

// The datastore settings: kind, location under the repository root, storage
// limit and garbage-collection settings. Only values: nothing here creates or
// opens a datastore.
//
// Operations return 1 on success and 0 on failure. The Datastore belongs to
// the caller; its texts other than `params` are malloc'd and owned by the
// record, and repo_config_datastore_free releases them.

#include <cstdint>

#include "zavu/os/error.h"

struct Datastore {
  char* type;                // malloc'd
  char* path;                // malloc'd: the repository root followed by "/datastore"
  char* storage_max;         // malloc'd
  int storage_gc_watermark;  // percent
  char* gc_period;           // malloc'd
  char* params;              // not set or released by any operation; written as null
  int no_sync;               // flag; not set by repo_config_datastore_init
  int hash_on_read;          // flag
  int bloom_filter_size;
};

// repo_config_datastore_init sets `path` to a new text of config_root
// followed by "/datastore" (plain concatenation: a root ending in "/" gives
// "//"), `type` to a copy of "leveldb", `storage_max` of "10GB",
// `storage_gc_watermark` 90, `gc_period` a copy of "1h", `hash_on_read` 0 and
// `bloom_filter_size` 0. `params` and `no_sync` are left as they were.
// Returns 1, or 0 when a text cannot be allocated: the texts made stay in the
// record for repo_config_datastore_free, the others are null.
int repo_config_datastore_init(Datastore* datastore, const char* config_root);

// repo_config_datastore_free releases `type`, `path`, `storage_max` and
// `gc_period` (null is allowed) and sets them to null; `params` is not
// touched. Returns 1.
int repo_config_datastore_free(Datastore* datastore);

// repo_config_datastore_resolve_path makes a relative `path` (one that does
// not begin with "/") name the place under the repository root `root` that a
// user who wrote it in the repository's config means: `path` becomes a new
// text of root, "/" and the old path, which is released; an absolute or null
// path is left as it is. A relative path is never taken against the working
// directory of whatever command runs, which would put a new store wherever
// one ran. Returns 1; 0 (ENOMEM) with the record unchanged.
[[nodiscard]] int repo_config_datastore_resolve_path(Datastore* datastore, const char* root,
                                                     OsError* opt_error);

// repo_config_datastore_storage_max reads a StorageMax text: decimal digits
// and a decimal unit, "B", "kB"/"KB", "MB", "GB", "TB" or "PB" (1000-based;
// no unit means bytes), as "10GB", "500MB", "1TB". Writes the bytes to
// *bytes and returns 1; 0 (EINVAL, the text quoted) for anything else: an
// empty or null text, spaces, a sign, a fraction, an unknown unit, a value
// over 2^64 - 1; *bytes is then untouched.
[[nodiscard]] int repo_config_datastore_storage_max(const char* text, std::uint64_t* bytes,
                                                    OsError* opt_error);
