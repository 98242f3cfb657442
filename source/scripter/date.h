// Dates: the record a Date instance holds, the proleptic Gregorian calendar it counts in, the
// conversions between local time and UTC, the text forms and the "$" format codes that the
// log's time stamps share, and the Date class built on them.
#ifndef ORV_SCRIPTER_DATE_H
#define ORV_SCRIPTER_DATE_H

#include <cstdint>
#include <string_view>

#include "scripter/incclass.h"
#include "scripter/text.h"

namespace orv {

// Day 1 is 0001-01-01; `secs` is 0-86399 after normalisation; `local` is 1 when the fields
// hold local time, 0 for UTC. Every store is range-checked: `days` never wraps.
struct date_record {
  int32_t days = 0;
  int32_t secs = 0;
  int32_t msec = 0;
  uint8_t local = 1;
};

inline constexpr int32_t k_day_1970 = 719163;  // day number of 1970-01-01

struct date_parts {
  int32_t year = 0;
  int32_t month = 0;  // 0-11
  int32_t day = 1;    // of the month, 1-31
  int32_t weekday = 0;  // 0 = Sunday
  int32_t yday = 0;   // 0-based
};

// ---- calendar ----

// The day number of (year, month 1-based, day); months outside 1-12 carry into the year and
// the day is not validated (excess days run on into the following months).
int64_t day_number(int64_t year, int64_t month, int64_t day);
// Before day 0: year 0, January 1; from 10000-01-01 on: 10000-01-01.
date_parts broken_down(int32_t days);
// Month 0-based; months outside 0-11 carry into the year.
int32_t month_length(int64_t year, int64_t month);

// ---- records ----

// From local fields (month 0-based), normalised; false (and the record unchanged) when the
// day falls outside the 32-bit day number.
bool date_from_fields(date_record& d, int64_t year, int64_t month, int64_t day, int64_t hours,
                      int64_t minutes, int64_t seconds);
// The current time as local time, with the clock's milliseconds.
date_record date_now();
// Conversions in place at the zone's offset for that instant; false when there was nothing to
// convert (or the result would leave the day range). A conversion clears `msec`.
bool date_to_utc(date_record& d);
bool date_to_local(date_record& d);
// Milliseconds since 1970-01-01 00:00 UTC.
double date_time_value(const date_record& d);
// Sets the instant `ms`; the record keeps its local flag. False for a value out of range.
bool date_set_time_value(date_record& d, double ms);
double date_julian_day(const date_record& d);
bool date_set_julian_day(date_record& d, double j);
// Minutes west of UTC at the date's instant (-540 in Japan).
int32_t date_zone_offset(const date_record& d);

// ---- text ----

// toString: no format (null or empty) gives the default layout; a format with "$" the codes;
// any other format is a printf-style format with year, month 1-12, day, weekday name, hours,
// minutes and seconds (only hours, minutes and seconds when `time_only`).
text format_date(const date_record& d, std::string_view format, bool time_only);
// The "$" codes ("$02M", "$2h", "$W" ...): text between codes is copied; once the output
// passes 256 bytes formatting stops and the rest of the format is copied unchanged.
text format_date_codes(std::string_view format, const date_record& d);
text date_gmt_text(const date_record& d);  // "Sun, 2 Oct 2011  0:05:07 UTC"
text date_iso_text(const date_record& d);  // "2011-10-02T00:05:07Z"

// ---- the class ----

extern const builtin k_date_members[];
void* date_construct(Equipment* instance, argument* args);
void date_release(void* native);
void* date_copy(const void* native);
// The record of a Date instance (or of an instance one of whose base parts is a Date); null
// for anything else.
const date_record* date_of(const object* o);
// Fills the dump and serialisation hooks.
void install_date();

}  // namespace orv

#endif
