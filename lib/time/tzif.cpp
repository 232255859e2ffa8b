#include "lib/time/tzif.hpp"

namespace backup_rename {
namespace {

[[nodiscard]] std::uint64_t BigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// A signed big-endian number of 4 or 8 bytes.
[[nodiscard]] std::int64_t SignedBigEndian(std::string_view bytes, std::size_t at,
                                           std::size_t size) {
  const std::uint64_t value = BigEndian(bytes, at, size);
  if (size == 8) return static_cast<std::int64_t>(value);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// The header of a TZif data block (RFC 8536, section 3.1).
struct TzifHeader {
  char version = 0;
  std::uint64_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

constexpr std::size_t kTzifHeaderSize = 44;

[[nodiscard]] std::optional<TzifHeader> ReadHeader(std::string_view file, std::size_t at) {
  if (file.size() < at || file.size() - at < kTzifHeaderSize) return std::nullopt;
  if (file.substr(at, 4) != "TZif") return std::nullopt;
  TzifHeader h;
  h.version = file[at + 4];
  if (h.version != '\0' && h.version != '2' && h.version != '3' && h.version != '4') {
    return std::nullopt;
  }
  const std::size_t counts = at + 20;
  h.isutcnt = BigEndian(file, counts, 4);
  h.isstdcnt = BigEndian(file, counts + 4, 4);
  h.leapcnt = BigEndian(file, counts + 8, 4);
  h.timecnt = BigEndian(file, counts + 12, 4);
  h.typecnt = BigEndian(file, counts + 16, 4);
  h.charcnt = BigEndian(file, counts + 20, 4);
  if (h.typecnt == 0 || h.charcnt == 0) return std::nullopt;
  if (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) return std::nullopt;
  if (h.isutcnt != 0 && h.isutcnt != h.typecnt) return std::nullopt;
  return h;
}

// Where a data block after its header ends, with times of timeSize bytes;
// nothing when it does not fit the file.
[[nodiscard]] std::optional<std::size_t> DataEnd(std::string_view file, std::size_t at,
                                                 const TzifHeader& h, std::size_t timeSize) {
  const std::uint64_t size = h.timecnt * timeSize + h.timecnt + h.typecnt * 6 + h.charcnt +
                             h.leapcnt * (timeSize + 4) + h.isstdcnt + h.isutcnt;
  if (size > file.size() - at) return std::nullopt;
  return at + size;
}

// The transitions and types of a data block that fits the file: every
// transition later than the one before and of a type that exists, every
// type's daylight flag 0 or 1 and its designation inside the designations.
[[nodiscard]] bool ReadData(std::string_view file, std::size_t at, const TzifHeader& h,
                            std::size_t timeSize, TzifData& data) {
  data.transitions.clear();
  data.transitionTypes.clear();
  data.types.clear();
  for (std::size_t i = 0; i < h.timecnt; ++i) {
    const std::int64_t t = SignedBigEndian(file, at + i * timeSize, timeSize);
    if (!data.transitions.empty() && t <= data.transitions.back()) return false;
    data.transitions.push_back(t);
  }
  const std::size_t indices = at + h.timecnt * timeSize;
  for (std::size_t i = 0; i < h.timecnt; ++i) {
    const auto type = static_cast<unsigned char>(file[indices + i]);
    if (type >= h.typecnt) return false;
    data.transitionTypes.push_back(type);
  }
  const std::size_t records = indices + h.timecnt;
  for (std::size_t i = 0; i < h.typecnt; ++i) {
    const std::size_t record = records + i * 6;
    const auto daylight = static_cast<unsigned char>(file[record + 4]);
    const auto designation = static_cast<unsigned char>(file[record + 5]);
    if (daylight > 1 || designation >= h.charcnt) return false;
    data.types.push_back(
        {static_cast<std::int32_t>(SignedBigEndian(file, record, 4)), daylight == 1});
  }
  return true;
}

}  // namespace

std::optional<TzifData> ReadTzif(std::string_view file) {
  TzifData data;
  const std::optional<TzifHeader> v1 = ReadHeader(file, 0);
  if (!v1) return std::nullopt;
  const std::optional<std::size_t> v1End = DataEnd(file, kTzifHeaderSize, *v1, 4);
  if (!v1End || !ReadData(file, kTzifHeaderSize, *v1, 4, data)) return std::nullopt;
  if (v1->version == '\0') return data;

  // Version 2 and later: the 64-bit block is the one read, as the C
  // library reads it; the first must still be whole.
  const std::optional<TzifHeader> v2 = ReadHeader(file, *v1End);
  if (!v2) return std::nullopt;
  const std::size_t v2Data = *v1End + kTzifHeaderSize;
  const std::optional<std::size_t> v2End = DataEnd(file, v2Data, *v2, 8);
  if (!v2End || !ReadData(file, v2Data, *v2, 8, data)) return std::nullopt;
  // The footer: a line end, a rule text that holds none, a line end.
  const std::string_view footer = file.substr(*v2End);
  if (footer.size() < 2 || footer.front() != '\n' || footer.back() != '\n') return std::nullopt;
  data.footer = footer.substr(1, footer.size() - 2);
  if (data.footer.find('\n') != std::string_view::npos) return std::nullopt;
  return data;
}

}  // namespace backup_rename
