// The clock and the local time zone. The zone comes from the TZ environment variable and the
// system zone database, read through the C library; every conversion asks for the offset in
// force at that instant, so daylight saving time and historical rule changes apply per date.
#ifndef ORV_PLATFORM_CLOCK_H
#define ORV_PLATFORM_CLOCK_H

#include <cstdint>

namespace orv::platform {

struct wall_clock {
  int64_t seconds;  // since 1970-01-01 00:00 UTC
  int32_t msec;     // 0-999
};
wall_clock clock_now();

// Seconds east of UTC of local time at the UTC instant `utc_seconds` (32400 in Japan); 0 when
// the C library cannot place the instant.
int32_t utc_offset_at(int64_t utc_seconds);

// The UTC instant of a local wall-clock time given as seconds since 1970 read as local time.
// A time skipped by a change to daylight saving time moves forward by the change; a repeated
// one takes either of its instants.
int64_t local_to_utc(int64_t local_seconds);

// Rereads TZ; needed only when a running process changes it.
void zone_changed();

}  // namespace orv::platform

#endif
