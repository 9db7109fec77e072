#pragma once

#include <iterator>

// Hash function codes of the multihash format (single-byte codes only).

inline constexpr int MH_H_SHA1 = 0x11;
inline constexpr int MH_H_SHA2_256 = 0x12;
inline constexpr int MH_H_SHA2_512 = 0x13;
inline constexpr int MH_H_SHA3_512 = 0x14;
inline constexpr int MH_H_SHA3_384 = 0x15;
inline constexpr int MH_H_SHA3_256 = 0x16;
inline constexpr int MH_H_SHA3_224 = 0x17;
inline constexpr int MH_H_SHAKE_128 = 0x18;
inline constexpr int MH_H_SHAKE_256 = 0x19;
inline constexpr int MH_H_BLAKE2B = 0x40;
inline constexpr int MH_H_BLAKE2S = 0x41;

// Every code above, in the order above. Local to each unit that includes this
// header. No operation consults it: every code from 0x00 to 0x7f is accepted.
static constexpr int mh_all_hashes[] = {
    MH_H_SHA1,     MH_H_SHA2_256,  MH_H_SHA2_512,  MH_H_SHA3_512, MH_H_SHA3_384, MH_H_SHA3_256,
    MH_H_SHA3_224, MH_H_SHAKE_128, MH_H_SHAKE_256, MH_H_BLAKE2B,  MH_H_BLAKE2S,
};

// Number of entries of mh_all_hashes (11).
static constexpr int MH_H_COUNT = static_cast<int>(std::size(mh_all_hashes));
