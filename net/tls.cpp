// Certificates and the TLS context of a peer connection (docs/protocol.md,
// section 2).

#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

namespace {

// Builds a node's TLS identity and context and derives a peer's id from its certificate. An RSA
// private key is decoded, its public half is hashed into the peer id, and that id becomes the name
// in a certificate the key signs itself. The identity must be filled before a context is made,
// since the context loads its key and certificate. During a handshake OpenSSL calls back into this
// code to choose the application protocol and to pass the peer's certificate to the caller's
// function. Trust rests on the key, not on a certificate authority.
constexpr unsigned char kAlpnWire[] = {6, 'z', 'a', 'v', 'u', '/', '1'};
constexpr const char* kSuites =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

// The peer id of a public key: its SubjectPublicKeyInfo DER, recorded and
// hashed as `zavu id` does.
int peer_id_of_key(EVP_PKEY* key, char* id) {
  // With a null pointer i2d_PUBKEY allocates the buffer itself, so it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int der_sz = i2d_PUBKEY(key, &der);
  if (der_sz <= 0) return 0;
  const int ok = repo_config_peer_id_from_public_key(der, static_cast<std::size_t>(der_sz), id,
                                                     REPO_CONFIG_PEER_ID_SIZE);
  OPENSSL_free(der);
  return ok;
}

void set_openssl_error(OsError* opt_error, const char* what) {
  char detail[256] = "unknown error";
  // Takes the oldest queued error, the nearest to the root cause; an empty queue leaves "unknown
  // error".
  const unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, detail, sizeof detail);
  // Leftover entries would otherwise mislead a later SSL_get_error on this thread.
  ERR_clear_error();
  os_error_set(opt_error, 0, "%s: %s", what, detail);
}

int make_certificate(NetTlsIdentity* identity) {
  X509* cert = X509_new();
  if (cert == nullptr) return 0;
  // X.509 versions count from zero, so 2 means version 3.
  int ok = X509_set_version(cert, 2);
  // A random positive serial of 16 bytes.
  unsigned char serial[16];
  ok = ok && RAND_bytes(serial, sizeof serial) == 1;
  // Clearing the top bit keeps the number positive; setting the lowest bit of this leading byte
  // keeps it nonzero and 16 bytes long. For example, 0x80 becomes 0x01.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
  ok = ok && bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  // Starting an hour back tolerates a peer whose clock runs slightly slow.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600) != nullptr;
  X509_NAME* name = X509_get_subject_name(cert);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(identity->peer_id),
                                        -1, -1, 0) == 1;
  ok = ok && X509_set_issuer_name(cert, name) == 1;
  ok = ok && X509_set_pubkey(cert, identity->key) == 1;
  // Signing comes last because the signature covers all the fields set above.
  ok = ok && X509_sign(cert, identity->key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return 0;
  }
  identity->certificate = cert;
  return 1;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_sz, const unsigned char* in,
                unsigned in_sz, void*) {
  // The offered list: length-prefixed names.
  for (unsigned i = 0; i < in_sz;) {
    const unsigned n = in[i];
    // A length running past the end of the list stops the scan, so the comparison below stays
    // within the input.
    if (i + 1 + n > in_sz) break;
    if (n == kAlpnWire[0] && std::memcmp(in + i + 1, kAlpnWire + 1, n) == 0) {
      *out = in + i + 1;
      *out_sz = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    // With {2,'h','2',6,'z','a','v','u','/','1'}, i goes from 0 to 3, where the name of 6 bytes
    // matches.
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Replaces OpenSSL's own chain check, which would refuse a self-signed certificate without a trust
// anchor. The caller's function arrives through `arg`, and its answer alone decides once the SSL
// object and leaf are found.
int verify_chain(X509_STORE_CTX* store, void* arg) {
  const auto verify = reinterpret_cast<NetTlsVerify>(arg);
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  const int cnt = chain != nullptr ? sk_X509_num(chain) : 1;
  if (ssl == nullptr || leaf == nullptr || verify(ssl, leaf, cnt) != 1) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

int net_tls_identity_make(const unsigned char* der, std::size_t der_sz, NetTlsIdentity* identity,
                          OsError* opt_error) {
  *identity = NetTlsIdentity{};
  const unsigned char* p = der;
  identity->key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der_sz));
  // The decoder advances p past what it read, so trailing bytes are refused too.
  if (identity->key == nullptr || p != der + der_sz) {
    net_tls_identity_free(identity);
    set_openssl_error(opt_error, "the identity key is not an RSA private key");
    return 0;
  }
  if (peer_id_of_key(identity->key, identity->peer_id) != 1 || make_certificate(identity) != 1) {
    net_tls_identity_free(identity);
    set_openssl_error(opt_error, "cannot make the node's certificate");
    return 0;
  }
  return 1;
}

void net_tls_identity_free(NetTlsIdentity* identity) {
  EVP_PKEY_free(identity->key);
  X509_free(identity->certificate);
  *identity = NetTlsIdentity{};
}

int net_tls_peer_id_of_certificate(X509* certificate, char* id, const char** reason) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    *reason = "its certificate's key is not an RSA key";
    return 0;
  }
  const int bits = EVP_PKEY_get_bits(key);
  if (bits < 1024 || bits > 8192) {
    *reason = "its certificate's key is not of 1024 to 8192 bits";
    return 0;
  }
  // Proves possession of the key at signing; names and validity dates are not examined here.
  if (X509_verify(certificate, key) != 1) {
    ERR_clear_error();
    *reason = "its certificate is not signed by its own key";
    return 0;
  }
  // A local buffer keeps `id` untouched if encoding fails.
  char found[REPO_CONFIG_PEER_ID_SIZE] = {};
  if (peer_id_of_key(key, found) != 1) {
    *reason = "its certificate's key cannot be encoded";
    return 0;
  }
  std::memcpy(id, found, sizeof found);
  return 1;
}

SSL_CTX* net_tls_context_new(const NetTlsIdentity* identity, NetTlsVerify verify,
                             OsError* opt_error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    set_openssl_error(opt_error, "cannot make the TLS context");
    return nullptr;
  }
  // Security level 1 admits the 1024-bit keys that `zavu init --bits` allows.
  SSL_CTX_set_security_level(ctx, 1);
  // SSL_CTX_set_alpn_protos returns 0 on success, unlike its neighbours. The context takes its own
  // references to the key and certificate.
  int ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
           SSL_CTX_set_ciphersuites(ctx, kSuites) == 1 &&
           SSL_CTX_use_certificate(ctx, identity->certificate) == 1 &&
           SSL_CTX_use_PrivateKey(ctx, identity->key) == 1 && SSL_CTX_check_private_key(ctx) == 1 &&
           SSL_CTX_set_alpn_protos(ctx, kAlpnWire, sizeof kAlpnWire) == 0 &&
           SSL_CTX_set_num_tickets(ctx, 0) == 1;
  if (!ok) {
    SSL_CTX_free(ctx);
    set_openssl_error(opt_error, "cannot set up the TLS context");
    return nullptr;
  }
  // In TLS 1.3 SSL_OP_NO_TICKET alone still permits stateful tickets; the zero ticket count above
  // stops them.
  SSL_CTX_set_options(ctx,
                      SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_chain, reinterpret_cast<void*>(verify));
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  return ctx;
}
