#include "zavu/repo/config/peer.h"

int repo_config_peer_id_from_public_key(const char* /*public_key*/, char* /*id*/) { return 0; }
