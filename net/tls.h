#pragma once

// The TLS side of a peer connection (docs/protocol.md, section 2): the
// node's certificate made from its identity key, the one TLS context both
// roles share, and the check of the peer's certificate that yields its peer
// id. Private to the net library.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>

#include "zavu/os/error.h"
#include "zavu/repo/config/peer.h"

// The identity a node presents: its key, its self-signed certificate, its id.
struct NetTlsIdentity {
  EVP_PKEY* key;
  X509* certificate;
  char peer_id[REPO_CONFIG_PEER_ID_SIZE];
};

// net_tls_identity_make reads the PKCS#1 RSAPrivateKey DER of the identity
// key (der_sz bytes at `der`) and makes the certificate of section 2.3.
// Returns 1 with *identity filled; 0 with the reason in *opt_error and
// *identity zeroed.
[[nodiscard]] int net_tls_identity_make(const unsigned char* der, std::size_t der_sz,
                                        NetTlsIdentity* identity, OsError* opt_error);

// net_tls_identity_free releases what *identity holds and zeroes it; safe on
// a zeroed record.
void net_tls_identity_free(NetTlsIdentity* identity);

// net_tls_peer_id_of_certificate checks `certificate` by the rules of
// section 2.3 (an RSA key of 1024 to 8192 bits, a signature that verifies
// with that key) and writes the peer id of its key into `id` (capacity
// REPO_CONFIG_PEER_ID_SIZE). Returns 1; 0 with *reason set to a static text
// of the broken rule and `id` untouched.
[[nodiscard]] int net_tls_peer_id_of_certificate(X509* certificate, char* id, const char** reason);

// The function net_tls_context_new installs to judge a peer's certificate:
// called during the handshake with the SSL object, the peer's certificate
// and the number of certificates it sent; returns 1 to accept, 0 to fail the
// handshake with a bad_certificate alert.
using NetTlsVerify = int (*)(SSL* ssl, X509* certificate, int certificate_cnt);

// net_tls_context_new makes the context of section 2.2 for both roles: TLS
// 1.3 only, the three suites in this node's order, a certificate required
// from the peer and judged by `verify`, ALPN "zavu/1" offered as client and
// required as server, no tickets and no session cache. Returns the context,
// or null with the reason in *opt_error.
SSL_CTX* net_tls_context_new(const NetTlsIdentity* identity, NetTlsVerify verify,
                             OsError* opt_error);

// NET_TLS_ALPN is the application protocol name of this version.
inline constexpr const char* NET_TLS_ALPN = "zavu/1";
