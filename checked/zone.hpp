// Tonight's zone, settled before the tool runs, exactly as the tool will
// settle it from the same environment, which is left as it was for it.
#pragma once

#include <string>

#include "lib/record/night.hpp"

namespace checked {

// Returns 0 or the error number of a zone file that could not be read,
// with its path in failedPath.
[[nodiscard]] int SettleTonightsZone(backup_rename::TonightsZone& zone, std::string& failedPath);

}  // namespace checked
