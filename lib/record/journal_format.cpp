/*
 * Turns journal records into framed bytes and back. On the way out, an Append whose record has
 * rules runs IsValid first, then a temporary RecordBuilder writes the type byte and fields and
 * completes the frame as it is destroyed. On the way in, NextFrame cuts one checked payload out of
 * a buffer, and a Decode reads it through a FieldReader in the order the encoder wrote it. Field
 * order and widths are all that ties an encoder to its decoder, so the two must change together,
 * and the size sums with them.
 */
#include "lib/record/journal_format.hpp"

#include "lib/record/crc.hpp"
#include "lib/record/runs.hpp"
#include "lib/system/errors.hpp"
#include "lib/text/text.hpp"

namespace backup_rename {
namespace {

// The header of a journal of an earlier format version, whose frames carry
// zlib's CRC-32: whole, so that it reads as a journal of another version
// and not as no journal.
[[nodiscard]] bool IsEarlierHeader(std::string_view payload, std::uint32_t crc) {
  // Nine bytes are the type byte and the u64 version, the least needed to tell whose header this
  // is.
  if (payload.size() < 9 || payload[0] != 'H') return false;
  std::uint64_t version = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Without the unsigned cast a byte of 0x80 or more could be sign-extended and set all the
    // higher bits of the version.
    version |= std::uint64_t{static_cast<unsigned char>(payload[1 + i])} << (8 * i);
  }
  return version < kFirstCrc32cVersion && Crc32(payload) == crc;
}

// Builds one record in place at the end of out: its frame first, its
// fields appended after, the frame's length and CRC set by the destructor.
class RecordBuilder {
 public:
  // Reserves the frame as zeros, since length and CRC are known only once the last field is in.
  // The type byte comes after it and so counts as payload.
  RecordBuilder(std::string& out, char type) : out_(out), at_(out.size()) {
    out_.append(kFrameSize, '\0');
    out_.push_back(type);
  }
  // A copy would have a destructor of its own and fill in the same frame a second time.
  RecordBuilder(const RecordBuilder&) = delete;
  RecordBuilder& operator=(const RecordBuilder&) = delete;
  // Runs at the end of the full expression for the unnamed builders below, so the frame is
  // complete before their Append returns. AppendEnd's record, for example, has the payload "E":
  // length 1, nine bytes in all.
  ~RecordBuilder() {
    const std::string_view payload = std::string_view(out_).substr(at_ + kFrameSize);
    Put(at_, static_cast<std::uint32_t>(payload.size()));
    Put(at_ + 4, Crc32c(payload));
  }

  RecordBuilder& U64(std::uint64_t value) { return Number(value, 8); }
  RecordBuilder& U32(std::uint32_t value) { return Number(value, 4); }
  RecordBuilder& Text(std::string_view text) {
    // The cast loses nothing for texts that IsValid has bounded, which is why the Appends check
    // before they build.
    U32(static_cast<std::uint32_t>(text.size()));
    out_.append(text);
    return *this;
  }

 private:
  RecordBuilder& Number(std::uint64_t value, std::size_t size) {
    char bytes[8];
    // Low byte first: 0x0102 written with size 4 becomes 02 01 00 00.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(value >> (8 * i) & 0xff);
    out_.append(bytes, size);
    return *this;
  }
  void Put(std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out_[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
  }

  std::string& out_;
  // An offset and not a pointer, because appending fields may move the string's storage.
  std::size_t at_;
};

// Reads the fields of one payload after its type byte; every read fails
// once one has.
class FieldReader {
 public:
  // A payload that is empty or of another type starts out failed, so a Decode needs no type check
  // of its own: its reads give zeros and empty texts, and Done is false.
  FieldReader(std::string_view payload, char type)
      : rest_(payload), ok_(!payload.empty() && payload[0] == type) {
    if (ok_) rest_.remove_prefix(1);
  }

  [[nodiscard]] std::uint64_t U64() { return Number(8); }
  [[nodiscard]] std::uint32_t U32() { return static_cast<std::uint32_t>(Number(4)); }
  [[nodiscard]] std::string Text() {
    const std::uint32_t size = U32();
    // The length comes from the payload and is compared with what is left before anything is
    // copied.
    if (!ok_ || rest_.size() < size) return Bad();
    std::string text(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return text;
  }
  // True when every field was there and nothing is left over.
  [[nodiscard]] bool Done() const { return ok_ && rest_.empty(); }

 private:
  std::uint64_t Number(std::size_t size) {
    if (!ok_ || rest_.size() < size) return Bad(), 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      value |= std::uint64_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
    }
    rest_.remove_prefix(size);
    return value;
  }
  std::string Bad() {
    ok_ = false;
    return {};
  }

  std::string_view rest_;
  bool ok_;
};

// Whether text is one path component of at most maxSize bytes.
[[nodiscard]] bool IsComponent(std::string_view text, std::size_t maxSize) {
  // The explicit length 2 keeps the NUL in the set of refused bytes; a plain literal would end
  // before it.
  return !text.empty() && text.size() <= maxSize && text != "." && text != ".." &&
         text.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The largest payloads the bounds allow, each well within a frame.
constexpr std::size_t kTextField = 4;  // a text's length
// The terms follow the header's encoder field by field, so a new field needs a term here. With
// Linux's PATH_MAX of 4096 the sum is 49 + 2 * 4095 = 8239, against a limit of 65536.
static_assert(1 + 8 + 8 + 4 + 4 + kTextField + kMaxHeaderTextSize + kTextField +
                      kMaxHeaderTextSize + 8 + 8 <=
                  kMaxRecordSize,
              "a valid header fits a frame");
static_assert(1 + 8 + 8 + kTextField + kMaxNameSize + 8 + 8 <= kMaxRecordSize,
              "a valid directory record fits a frame");
static_assert(1 + 8 + 8 + kTextField + kMaxNameSize + kTextField + kMaxNewNameSize <=
                  kMaxRecordSize,
              "a valid rename record fits a frame");

}  // namespace

std::string RecordedTz(std::string_view tz) {
  if (tz.size() <= kMaxHeaderTextSize) return std::string(tz);
  constexpr std::size_t kHeadSize = 64;
  constexpr std::string_view kHex = "0123456789abcdef";
  const std::uint32_t crc = Crc32c(tz);
  std::string crcText(8, '0');
  // Takes the highest four bits first: for 0x1a2b3c4d the shift of 28 gives "1" and the last, of
  // 0, gives "d". Leading zeros stay, so the text is 8 digits long.
  for (std::size_t i = 0; i < crcText.size(); ++i) crcText[i] = kHex[(crc >> (28 - 4 * i)) & 0xf];
  return std::string(tz.substr(0, kHeadSize)) + "... (" + std::to_string(tz.size()) +
         " bytes, CRC-32C " + crcText + ")";
}

std::string ZoneText(const HeaderRecord& header) {
  // A TZ that is set but empty still gets the "TZ=" form, so it compares as different from an
  // unset one.
  std::string text = header.tz ? "TZ=" + Shown(*header.tz) : std::string("TZ unset");
  return text + " (" + (header.zoneFile.empty() ? "UTC" : Shown(header.zoneFile)) + ")";
}

bool IsName(std::string_view name) { return IsComponent(name, kMaxNameSize); }

bool IsNewName(std::string_view name) { return IsComponent(name, kMaxNewNameSize); }

bool IsValid(const HeaderRecord& r) {
  return r.startNanoseconds < 1'000'000'000 && (!r.tz || r.tz->size() <= kMaxHeaderTextSize) &&
         r.zoneFile.size() <= kMaxHeaderTextSize;
}

// The parent being lower rules out id 0, the root's, and makes a walk from parent to parent end at
// the root.
bool IsValid(const DirectoryRecord& r) { return r.parent < r.id && IsName(r.name); }

bool IsValid(const RenameRecord& r) { return IsName(r.from) && IsNewName(r.to); }

static_assert(kConditionEnd <= kRefusalErrBound, "every condition can be a refusal's reason");

// A refusal always has its reason.
bool IsValid(const RefusalRecord& r) { return r.err > 0 && r.err < kRefusalErrBound; }

// A range of a base's refusals: not empty, and not past the last number.
bool IsValid(const StandingRecord& r) {
  // Subtracting avoids the wrap that first + count could have: with first at UINT64_MAX and a
  // count of 1 the limit is UINT64_MAX - 1, and the range is refused.
  return IsRunId(r.base) && r.count > 0 && r.first <= UINT64_MAX - r.count;
}

bool Append(std::string& out, const HeaderRecord& r) {
  if (!IsValid(r)) return false;
  // Writes the current version whatever r.version holds. An unset TZ is a flag of 0 with an empty
  // text, so the fields after it keep their places.
  RecordBuilder(out, 'H')
      .U64(kJournalVersion)
      .U64(static_cast<std::uint64_t>(r.startSeconds))
      .U32(r.startNanoseconds)
      .U32(r.tz ? 1 : 0)
      .Text(r.tz.value_or(""))
      .Text(r.zoneFile)
      .U64(r.root.dev)
      .U64(r.root.ino);
  return true;
}

bool Decode(std::string_view payload, HeaderRecord& r) {
  FieldReader f(payload, 'H');
  r.version = f.U64();
  // Checked before the other fields are read, as their layout is known only for these versions. A
  // failed read gives version 0 and is refused here too.
  if (r.version < kOldestReadVersion || r.version > kJournalVersion) return false;
  r.startSeconds = static_cast<std::int64_t>(f.U64());
  r.startNanoseconds = f.U32();
  const bool tzSet = f.U32() != 0;
  std::string tz = f.Text();
  r.tz = tzSet ? std::optional(std::move(tz)) : std::nullopt;
  r.zoneFile = f.Text();
  r.root.dev = static_cast<dev_t>(f.U64());
  r.root.ino = static_cast<ino_t>(f.U64());
  // A field cut short anywhere above shows up only here; until then r may hold partly decoded
  // values, so it is of use only when this is true.
  return f.Done() && IsValid(r);
}

// Looks at no version and checks no other field, so that the reader can tell a header it cannot
// decode from a file that is no journal.
bool IsAnyHeader(std::string_view payload) { return payload.size() >= 9 && payload[0] == 'H'; }

// Any number is a valid first rename by itself, so there is nothing to check and no failure to
// return.
void Append(std::string& out, const GroupRecord& r) { RecordBuilder(out, 'G').U64(r.firstRename); }

bool Decode(std::string_view payload, GroupRecord& r) {
  FieldReader f(payload, 'G');
  r.firstRename = f.U64();
  return f.Done();
}

bool Append(std::string& out, const DirectoryRecord& r) {
  if (!IsValid(r)) return false;
  RecordBuilder(out, 'D')
      .U64(r.id)
      .U64(r.parent)
      .Text(r.name)
      .U64(r.identity.dev)
      .U64(r.identity.ino);
  return true;
}

bool Decode(std::string_view payload, DirectoryRecord& r) {
  FieldReader f(payload, 'D');
  r.id = f.U64();
  r.parent = f.U64();
  r.name = f.Text();
  r.identity.dev = static_cast<dev_t>(f.U64());
  r.identity.ino = static_cast<ino_t>(f.U64());
  return f.Done() && IsValid(r);
}

bool Append(std::string& out, const RenameRecord& r) {
  if (!IsValid(r)) return false;
  RecordBuilder(out, 'R').U64(r.directory).U64(r.ino).Text(r.from).Text(r.to);
  return true;
}

bool Decode(std::string_view payload, RenameRecord& r) {
  FieldReader f(payload, 'R');
  r.directory = f.U64();
  r.ino = f.U64();
  r.from = f.Text();
  r.to = f.Text();
  return f.Done() && IsValid(r);
}

bool Append(std::string& out, const RefusalRecord& r) {
  if (!IsValid(r)) return false;
  RecordBuilder(out, 'F').U64(r.rename).U32(static_cast<std::uint32_t>(r.err));
  return true;
}

bool Decode(std::string_view payload, RefusalRecord& r) {
  FieldReader f(payload, 'F');
  r.rename = f.U64();
  const std::uint32_t err = f.U32();
  // Compared while still unsigned: 0x80000000 would turn negative as an int. Zero passes here and
  // is refused by IsValid.
  if (err >= std::uint32_t{kRefusalErrBound}) return false;
  r.err = static_cast<int>(err);
  return f.Done() && IsValid(r);
}

bool Append(std::string& out, const StandingRecord& r) {
  if (!IsValid(r)) return false;
  RecordBuilder(out, 'S').Text(r.base).U64(r.first).U64(r.count);
  return true;
}

bool Decode(std::string_view payload, StandingRecord& r) {
  FieldReader f(payload, 'S');
  r.base = f.Text();
  r.first = f.U64();
  r.count = f.U64();
  return f.Done() && IsValid(r);
}

void AppendEnd(std::string& out) { RecordBuilder(out, 'E'); }

// With no fields to read, this is true only for a payload of exactly the one byte 'E'.
bool DecodeEnd(std::string_view payload) { return FieldReader(payload, 'E').Done(); }

void AppendFrame(std::string& out, std::string_view payload) {
  const std::uint32_t frame[] = {static_cast<std::uint32_t>(payload.size()), Crc32c(payload)};
  for (const std::uint32_t value : frame) {
    for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
  }
  out.append(payload);
}

std::uint32_t U32At(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= std::uint32_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return value;
}

// Needs at <= bytes.size(), or the subtraction below wraps. The payload is a view into bytes,
// valid until they change, and the caller moves at past the frame itself.
Frame NextFrame(std::string_view bytes, std::size_t at, std::string_view& payload, Checksum sum) {
  if (bytes.size() - at < kFrameSize) return Frame::kIncomplete;
  const std::uint32_t size = U32At(bytes.substr(at));
  const std::uint32_t crc = U32At(bytes.substr(at + 4));
  // Comes before the wait for more bytes, so that a senseless length ends the reading at once. A
  // tail of zeros has length 0 and ends here as well.
  if (!IsFrameLength(size)) return Frame::kEnd;
  // With 150 bytes, at = 100 and size = 50, only 42 bytes follow the frame, so the answer is
  // kIncomplete.
  if (size > bytes.size() - at - kFrameSize) return Frame::kIncomplete;
  payload = bytes.substr(at + kFrameSize, size);
  const std::uint32_t computed = sum == Checksum::kCrc32 ? Crc32(payload) : Crc32c(payload);
  // The version that decides sum stands in the header itself, so the first frame has to be
  // accepted before the caller can know which checksum to ask for.
  return computed == crc || (at == 0 && IsEarlierHeader(payload, crc)) ? Frame::kRecord
                                                                       : Frame::kEnd;
}

}  // namespace backup_rename
