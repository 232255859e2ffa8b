// Reading a zone file (TZif, RFC 8536, section 3) into what its dates need:
// the transitions, their local time types and the footer's rule text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace backup_rename {

struct LocalTimeType {
  std::int32_t offset = 0;  // seconds east of UTC
  bool daylight = false;
};

struct TzifData {
  std::vector<std::int64_t> transitions;      // strictly ascending
  std::vector<std::uint8_t> transitionTypes;  // an index into types for each
  std::vector<LocalTimeType> types;           // never empty
  // The rule text for the instants after the last transition (version 2
  // and later); empty where the file has none.
  std::string_view footer;
};

// The file's data, read from its 64-bit block where it has one; nothing
// for bytes that are not a whole, consistent zone file. The footer points
// into file.
[[nodiscard]] std::optional<TzifData> ReadTzif(std::string_view file);

}  // namespace backup_rename
