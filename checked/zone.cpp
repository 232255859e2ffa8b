/*
 * Settles the local zone through SettleLocalZone and hands the result to the caller, saving TZ and
 * TZDIR before that call and restoring them after it.
 */
#include "checked/zone.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "lib/record/night.hpp"
#include "lib/time/zone.hpp"

namespace checked {
namespace {

// Copies the value, since a later setenv or unsetenv may invalidate getenv's pointer; unset gives
// nullopt, set but empty gives an empty string.
[[nodiscard]] std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Settling rewrites TZ and removes TZDIR; the tool must see them as given.
void PutBack(const char* name, const std::optional<std::string>& value) {
  if (value) {
    static_cast<void>(::setenv(name, value->c_str(), 1));
  } else {
    static_cast<void>(::unsetenv(name));
  }
}

}  // namespace

int SettleTonightsZone(backup_rename::TonightsZone& zone, std::string& failedPath) {
  const std::optional<std::string> tz = Variable("TZ");
  const std::optional<std::string> tzdir = Variable("TZDIR");
  backup_rename::LocalZone local;
  const int err = backup_rename::SettleLocalZone(local, failedPath);
  PutBack("TZ", tz);
  PutBack("TZDIR", tzdir);
  // Reached on failure too, so zone is overwritten even when err is not 0.
  zone = backup_rename::TonightsZone{.tz = tz, .file = local.file(), .missing = local.missing()};
  return err;
}

}  // namespace checked
