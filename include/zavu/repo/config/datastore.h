#pragma once

// The datastore settings: kind, location under the repository root, storage
// limit and garbage-collection settings. Only values: nothing here creates or
// opens a datastore.
//
// Operations return 1. The Datastore belongs to the caller; `path` is a
// malloc'd text owned by the record, the other texts are fixed texts of the
// program, never copied or released.

struct Datastore {
  const char* type;          // fixed text
  char* path;                // malloc'd: the repository root followed by "/datastore"
  const char* storage_max;   // fixed text
  int storage_gc_watermark;  // percent
  const char* gc_period;     // fixed text
  char* params;              // not set by any operation
  int no_sync;               // flag; not set by any operation
  int hash_on_read;          // flag
  int bloom_filter_size;
};

// repo_config_datastore_init sets `path` to a new text of config_root
// followed by "/datastore" (plain concatenation: a root ending in "/" gives
// "//"), `type` "leveldb", `storage_max` "10GB", `storage_gc_watermark` 90,
// `gc_period` "1h", `hash_on_read` 0 and `bloom_filter_size` 0. `params` and
// `no_sync` are left as they were. Returns 1, or 0 when the path cannot be
// allocated (then `path` is null and nothing else is set).
int repo_config_datastore_init(Datastore* datastore, const char* config_root);

// repo_config_datastore_free releases `path` (null is allowed) and sets it to
// null. Returns 1.
int repo_config_datastore_free(Datastore* datastore);
