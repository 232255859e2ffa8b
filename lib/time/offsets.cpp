#include "lib/time/offsets.hpp"

#include <algorithm>

#include "lib/time/tzif.hpp"

namespace backup_rename {
namespace {

// The type in force before the first transition, or at every instant of a
// file without transitions: the first standard-time type, or the first type
// where all are daylight saving. That is the C library's choice; the same
// as RFC 8536's type 0 in every file zic writes.
[[nodiscard]] std::int32_t OffsetBeforeFirst(const std::vector<LocalTimeType>& types) {
  const auto standard =
      std::find_if(types.begin(), types.end(), [](const LocalTimeType& t) { return !t.daylight; });
  return standard != types.end() ? standard->offset : types.front().offset;
}

}  // namespace

std::optional<ZoneOffsets> ZoneOffsets::FromFile(std::string_view file) {
  const std::optional<TzifData> data = ReadTzif(file);
  if (!data) return std::nullopt;
  ZoneOffsets zone;
  if (!data->footer.empty()) {
    zone.rule_ = ParseZoneRule(data->footer);
    if (!zone.rule_) return std::nullopt;
  }
  // A file without transitions and with daylight saving in its rule takes
  // every instant from that rule (RFC 8536, section 3.2); zic writes a
  // transition wherever the offset changes, so only a hand-made file does.
  // One whose rule keeps one offset takes its type, as the C library does.
  if (data->transitions.empty() && zone.rule_ && !zone.rule_->changes) zone.rule_.reset();
  zone.transitions_ = data->transitions;
  zone.offsets_.reserve(data->transitionTypes.size());
  for (const std::uint8_t type : data->transitionTypes) {
    zone.offsets_.push_back(data->types[type].offset);
  }
  zone.beforeFirst_ = OffsetBeforeFirst(data->types);
  return zone;
}

std::chrono::seconds ZoneOffsets::At(std::int64_t unixTime) const {
  using std::chrono::seconds;
  const bool afterLast = transitions_.empty() || unixTime >= transitions_.back();
  if (afterLast && rule_) return OffsetUnder(*rule_, unixTime);
  if (transitions_.empty() || unixTime < transitions_.front()) return seconds{beforeFirst_};
  const auto next = std::upper_bound(transitions_.begin(), transitions_.end(), unixTime);
  return seconds{offsets_[static_cast<std::size_t>(next - transitions_.begin()) - 1]};
}

}  // namespace backup_rename
