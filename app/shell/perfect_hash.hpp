#pragma once

// The hash behind the embedded file table's index, shared by the build-time generator and the
// lookup: one keyed 64-bit hash of a path gives a bucket selector and two mixing values; the
// bucket's displacement pair turns them into the path's own slot.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvalin::shell {

struct PathHashes {
  std::uint32_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

inline std::uint64_t mix64(std::uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

inline PathHashes path_hashes(std::uint64_t key, std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ key;
  for (const char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t a = mix64(h);
  const std::uint64_t b = mix64(a ^ 0x9e3779b97f4a7c15ULL);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

inline std::size_t bucket_count_for(std::size_t entries) { return entries == 0 ? 1 : (entries + 4) / 5; }

inline std::size_t slot_of(const PathHashes& hashes, const Displacement& d, std::size_t entries) {
  const std::uint64_t v = std::uint64_t{d.d2} + std::uint64_t{hashes.f1} * d.d1 + hashes.f2;
  return static_cast<std::size_t>(v % entries);
}

}  // namespace corvalin::shell
