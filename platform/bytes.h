// Byte-order helpers. The code image and the database are little-endian,
// the wire protocols big-endian; every field is read and written through
// these so that no access depends on alignment.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the database layout is stored little-endian and used in place");

namespace z9 {

inline uint16_t LoadLE16(const void* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t LoadLE32(const void* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t LoadLE64(const void* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void StoreLE16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void StoreLE32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void StoreLE64(void* p, uint64_t v) { std::memcpy(p, &v, 8); }

// std::byteswap is C++23; the builtins do the same on g++ and clang.
inline uint16_t Swap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t Swap64(uint64_t v) { return __builtin_bswap64(v); }

inline uint16_t LoadBE16(const void* p) { return Swap16(LoadLE16(p)); }
inline uint32_t LoadBE32(const void* p) { return Swap32(LoadLE32(p)); }
inline uint64_t LoadBE64(const void* p) { return Swap64(LoadLE64(p)); }
inline void StoreBE16(void* p, uint16_t v) { StoreLE16(p, Swap16(v)); }
inline void StoreBE32(void* p, uint32_t v) { StoreLE32(p, Swap32(v)); }
inline void StoreBE64(void* p, uint64_t v) { StoreLE64(p, Swap64(v)); }

}  // namespace z9
