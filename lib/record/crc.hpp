// The journal's record checksum: CRC-32C (Castagnoli), with the processor's
// crc32 instruction where it has one, and the CRC-32 of zlib that the
// earlier journal format used, only to recognise such a journal.
#pragma once

#include <cstdint>
#include <string_view>

namespace backup_rename {

// CRC-32C of bytes, the fastest way this processor has (chosen once).
[[nodiscard]] std::uint32_t Crc32c(std::string_view bytes);
// The same, from a table: what Crc32c falls back to.
[[nodiscard]] std::uint32_t Crc32cPortable(std::string_view bytes);
// CRC-32 (IEEE 802.3, as zlib's crc32), from a table.
[[nodiscard]] std::uint32_t Crc32(std::string_view bytes);

}  // namespace backup_rename
