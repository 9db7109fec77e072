#pragma once

// The peer address record: one whole multiaddr text of a peer, such as
// "/ip4/192.0.2.1/tcp/4001/zavu/<peer id>", kept as text and never parsed.
//
// Operations return 1 on success and 0 on failure. The record belongs to its
// owner (for the bootstrap list, the list); zavuaddr_init_new allocates its
// text with malloc and zavuaddr_free releases it, never the record.

struct ZAVUAddr {
  char* entire_string;  // malloc'd copy of the address text
};

// zavuaddr_init_new stores a copy of `string` (with its NUL) as the
// entire_string of the record that *addr points to, which the caller has
// allocated; *addr itself is not replaced. Returns 1, or 0 when the copy
// cannot be allocated (entire_string is then null).
int zavuaddr_init_new(ZAVUAddr** addr, const char* string);

// zavuaddr_free releases entire_string (null is allowed) and sets it to null.
// Returns 1.
int zavuaddr_free(ZAVUAddr* addr);
