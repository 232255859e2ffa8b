// How the nightly unit runs the tool, where backup-rename.service is
// installed: its User=, Group= and the TZ of its Environment=, as
// systemctl show gives them. The preview runs the tool the same way.
#pragma once

#include <optional>
#include <string>

namespace preview {

struct UnitSettings {
  bool loaded = false;            // false: no unit, or no systemd to ask
  std::string user;               // empty: root
  std::string group;              // empty: the user's own
  std::optional<std::string> tz;  // the unit's TZ; nothing: unset
};

[[nodiscard]] UnitSettings ReadUnit();

// Parses systemctl show's "Key=value" lines.
[[nodiscard]] UnitSettings ParseUnitProperties(const std::string& show);

}  // namespace preview
