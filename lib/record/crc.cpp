/*
 * Computes 32-bit checksums over a whole byte string in one call, keeping no running state between
 * calls. One table-driven routine serves both polynomials, and CRC-32C can take a processor
 * instruction instead. Both routes must give equal results, since a checksum made by one may be
 * checked by the other.
 */
#include "lib/record/crc.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace backup_rename {
namespace {

// Both are reflected CRCs with all bits set before and after.
constexpr std::uint32_t kCastagnoli = 0x82F63B78;
constexpr std::uint32_t kIeee = 0xEDB88320;

template <std::uint32_t Poly>
constexpr std::array<std::uint32_t, 256> kTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Eight shifts carry one byte through the CRC. For i = 128, seven shifts leave 1 and the
    // eighth yields Poly, so table[128] is Poly itself.
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1) != 0 ? Poly : 0);
    table[i] = c;
  }
  return table;
}();

template <std::uint32_t Poly>
[[nodiscard]] std::uint32_t TableCrc(std::string_view bytes) {
  // Empty input skips the loop, and the two inversions cancel to 0.
  std::uint32_t c = ~std::uint32_t{0};
  for (const char b : bytes)
    c = kTable<Poly>[(c ^ static_cast<unsigned char>(b)) & 0xff] ^ (c >> 8);
  return ~c;
}

#if defined(__x86_64__)
// SSE4.2's crc32 computes CRC-32C: eight bytes an instruction, the rest
// one at a time.
__attribute__((target("sse4.2"))) std::uint32_t InstructionCrc(std::string_view bytes) {
  std::uint64_t c = ~std::uint32_t{0};
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  // For 13 bytes, this loop takes eight and the byte loop below the other five.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);  // unaligned, little-endian as the CRC wants
    c = _mm_crc32_u64(c, word);
  }
  // The instruction leaves the upper 32 bits zero, so narrowing loses nothing.
  auto c32 = static_cast<std::uint32_t>(c);
  for (; n > 0; ++p, --n) c32 = _mm_crc32_u8(c32, static_cast<unsigned char>(*p));
  return ~c32;
}
#endif

using CrcFunction = std::uint32_t (*)(std::string_view);

[[nodiscard]] CrcFunction ChooseCrc32c() {
#if defined(__x86_64__)
  // Without this test, a processor lacking SSE4.2 would stop on an illegal instruction.
  if (__builtin_cpu_supports("sse4.2")) return InstructionCrc;
#endif
  return TableCrc<kCastagnoli>;
}

}  // namespace

std::uint32_t Crc32c(std::string_view bytes) {
  // A local static is initialised once, on the first call, even when several threads arrive
  // together.
  static const CrcFunction chosen = ChooseCrc32c();
  return chosen(bytes);
}

std::uint32_t Crc32cPortable(std::string_view bytes) { return TableCrc<kCastagnoli>(bytes); }

std::uint32_t Crc32(std::string_view bytes) { return TableCrc<kIeee>(bytes); }

}  // namespace backup_rename
