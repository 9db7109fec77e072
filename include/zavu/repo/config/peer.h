#pragma once

// Peer ids and the serialised key records they are made from.
//
// A key record is the serialised form in which a node hands over a key: field
// 1 (the key type, a varint; 0 for RSA) and field 2 (the key's bytes, length
// delimited), that is the bytes 08 00 12 <L> <key bytes>, where <L> is the
// number of key bytes as an unsigned LEB128 varint. The config file holds the
// private key as the record of its PKCS#1 DER; the public key record holds
// the SubjectPublicKeyInfo DER of the public key.
//
// A peer id names a node: the SHA2-256 multihash (12 20 and the digest) of its
// public key record, written in Base58, 46 characters beginning "Qm".
//
// The operations return 1 on success and 0 on failure, or a size where they
// say so. They work on caller buffers, allocate nothing and keep no state.

#include <cstddef>

// REPO_CONFIG_KEY_TYPE_RSA is the key type of an RSA key in a key record.
inline constexpr unsigned char REPO_CONFIG_KEY_TYPE_RSA = 0;

// REPO_CONFIG_KEY_RECORD_HEADER_MAX is the room for the longest record
// header: the three bytes 08 00 12 and a varint of a 64-bit length, at most
// ceil(64 / 7) = 10 bytes.
inline constexpr std::size_t REPO_CONFIG_KEY_RECORD_HEADER_MAX = 3 + 10;

// REPO_CONFIG_PEER_ID_LEN is the length of a peer id: the Base58 text of a
// 34-byte multihash whose first byte is 0x12 has 46 characters (the number
// lies between 0x12 * 256^33 and 0x13 * 256^33, so its base-58 logarithm
// lies between 45.7 and 45.8). REPO_CONFIG_PEER_ID_SIZE adds its NUL.
inline constexpr std::size_t REPO_CONFIG_PEER_ID_LEN = 46;
inline constexpr std::size_t REPO_CONFIG_PEER_ID_SIZE = REPO_CONFIG_PEER_ID_LEN + 1;

// repo_config_key_record_header writes the header of the RSA key record of a
// key of key_length bytes into `header`, which must have room for
// REPO_CONFIG_KEY_RECORD_HEADER_MAX bytes: 08 00 12 and the varint of
// key_length (a 2048-bit key's 294-byte public DER gives 08 00 12 a6 02).
// Returns the header's size, 4 to 13 bytes; the record is the header
// followed by the key bytes.
[[nodiscard]] std::size_t repo_config_key_record_header(std::size_t key_length,
                                                        unsigned char* header);

// repo_config_key_record_open reads the record_length bytes at `record` as an
// RSA key record: exactly 08 00 12, a varint L in its shortest form, and L
// bytes, nothing after them. Returns 1 with *key pointing at the key bytes
// inside `record` (not copied) and *key_length set to L. Returns 0, with both
// outputs untouched, for anything else: another field or key type, a varint
// that is longer than needed or runs past the end, or fewer or more key
// bytes than L.
[[nodiscard]] int repo_config_key_record_open(const unsigned char* record,
                                              std::size_t record_length, const unsigned char** key,
                                              std::size_t* key_length);

// repo_config_peer_id_from_public_key writes the peer id of the public key
// whose SubjectPublicKeyInfo DER is the public_key_length bytes at
// `public_key_der` into `id`, whose capacity is id_size bytes: the Base58 text
// of the SHA2-256 multihash of the key's record, 46 characters and a NUL.
// The DER itself is not parsed: any bytes are hashed as given. Returns 1;
// returns 0 with `id` untouched when id_size is below REPO_CONFIG_PEER_ID_SIZE
// or public_key_length is 0.
[[nodiscard]] int repo_config_peer_id_from_public_key(const unsigned char* public_key_der,
                                                      std::size_t public_key_length, char* id,
                                                      std::size_t id_size);
