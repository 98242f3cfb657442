// Clock and zone calls: gettimeofday, localtime_r and its tm_gmtoff, tzset.
#include "platform/clock.h"

#include <sys/time.h>

#include <ctime>
#include <limits>

namespace orv::platform {

wall_clock clock_now() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return {int64_t(tv.tv_sec), int32_t(tv.tv_usec / 1000)};
}

int32_t utc_offset_at(int64_t utc_seconds) {
  if (utc_seconds < std::numeric_limits<time_t>::min() ||
      utc_seconds > std::numeric_limits<time_t>::max())
    return 0;
  time_t t = time_t(utc_seconds);
  tm parts{};
  if (!::localtime_r(&t, &parts)) return 0;  // beyond the years a tm can hold
  return int32_t(parts.tm_gmtoff);
}

int64_t local_to_utc(int64_t local_seconds) {
  // The offset at the wall time read as UTC is at most one change away from the right one;
  // a second look settles it, and a third moves a skipped time past the change.
  int32_t first = utc_offset_at(local_seconds);
  int64_t guess = local_seconds - first;
  int32_t offset = utc_offset_at(guess);
  if (offset == first) return guess;
  int64_t second = local_seconds - offset;
  int32_t check = utc_offset_at(second);
  return check == offset ? second : local_seconds - check;
}

void zone_changed() { ::tzset(); }

}  // namespace orv::platform
