// The UTC offset of a zone at every instant, from one zone file's bytes: its
// transitions, then its footer's rule. No file is opened here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/time/rule.hpp"

namespace backup_rename {

class ZoneOffsets {
 public:
  // The offsets that file gives; nothing for bytes that are no zone file,
  // or whose footer is not a rule read whole: its dates would be guesses,
  // or another file's.
  [[nodiscard]] static std::optional<ZoneOffsets> FromFile(std::string_view file);

  // The offset in force at an instant; no leap second is counted, even for
  // a file that lists them.
  [[nodiscard]] std::chrono::seconds At(std::int64_t unixTime) const;

 private:
  std::vector<std::int64_t> transitions_;  // ascending
  std::vector<std::int32_t> offsets_;      // from each transition on
  std::int32_t beforeFirst_ = 0;
  std::optional<ZoneRule> rule_;  // after the last transition
};

}  // namespace backup_rename
