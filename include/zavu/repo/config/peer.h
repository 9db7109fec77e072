#pragma once

// Peer ids. Deriving a peer id from a public key is not available yet: the
// operation below is a placeholder that does nothing, and identities keep
// the peer id their owner gives them (none, in a new configuration).

// repo_config_peer_id_from_public_key does nothing with its arguments and
// returns 0 (failure): no peer id is derived.
int repo_config_peer_id_from_public_key(const char* public_key, char* id);
