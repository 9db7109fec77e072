#pragma once

// Hash function codes of the multihash format, and the library's table of
// the functions it knows by name.
//
// Codes up to 0x7f fit the single-byte layout (mh_new); the others are
// written and read only in the varint layout (mh_encode, mh_decode).

#include <cstddef>
#include <cstdint>
#include <iterator>

// The identity function: the "digest" is the data itself. The node writes it
// only for data of at most MH_IDENTITY_MAX bytes.
inline constexpr int MH_H_IDENTITY = 0x00;
inline constexpr std::size_t MH_IDENTITY_MAX = 128;

inline constexpr int MH_H_SHA1 = 0x11;
inline constexpr int MH_H_SHA2_256 = 0x12;
inline constexpr int MH_H_SHA2_512 = 0x13;
inline constexpr int MH_H_SHA3_512 = 0x14;
inline constexpr int MH_H_SHA3_384 = 0x15;
inline constexpr int MH_H_SHA3_256 = 0x16;
inline constexpr int MH_H_SHA3_224 = 0x17;
inline constexpr int MH_H_SHAKE_128 = 0x18;
inline constexpr int MH_H_SHAKE_256 = 0x19;
// BLAKE2b and BLAKE2s at their full digest lengths: BLAKE2b-512 (the last of
// the BLAKE2b-8...512 codes 0xb201-0xb240) and BLAKE2s-256 (the last of
// 0xb241-0xb260). Neither fits one code byte, so mh_new refuses them.
inline constexpr int MH_H_BLAKE2B = 0xb240;
inline constexpr int MH_H_BLAKE2S = 0xb260;

// Every code above from SHA1 on, in the order above. Local to each unit that
// includes this header. No operation consults it.
static constexpr int mh_all_hashes[] = {
    MH_H_SHA1,     MH_H_SHA2_256,  MH_H_SHA2_512,  MH_H_SHA3_512, MH_H_SHA3_384, MH_H_SHA3_256,
    MH_H_SHA3_224, MH_H_SHAKE_128, MH_H_SHAKE_256, MH_H_BLAKE2B,  MH_H_BLAKE2S,
};

// Number of entries of mh_all_hashes (11).
static constexpr int MH_H_COUNT = static_cast<int>(std::size(mh_all_hashes));

// mh_function_name gives the name of the function `code` ("identity",
// "sha2-256", "blake2b-256", ...), a constant text of the library, or null
// for a code the table does not hold.
[[nodiscard]] const char* mh_function_name(std::uint64_t code);

// mh_function_digest_size gives the digest length in bytes of the function
// `code` at its full length (32 for SHA2-256, 64 for SHA2-512, 20 for SHA1,
// N / 8 for BLAKE2b-N and BLAKE2s-N); 0 for identity, whose length is the
// data's; MH_E_UNKNOWN_CODE for a code the table does not hold.
[[nodiscard]] int mh_function_digest_size(std::uint64_t code);

// mh_function_computed returns 1 for the functions the node computes
// (identity, SHA2-256, SHA2-512) and 0 for every other code: a digest of any
// other function can be read and shown, never verified.
[[nodiscard]] int mh_function_computed(std::uint64_t code);
