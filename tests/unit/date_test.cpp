// The calendar, conversions between local time and UTC in real zones, the text forms, every
// "$" code, and formats written to break a formatter.
#include "scripter/date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/clock.h"

namespace {

using orv::date_record;

std::string s(const orv::text& t) { return std::string(t.view()); }

// Sets TZ for one test and puts the old value back.
class zone_scope {
 public:
  explicit zone_scope(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    set(zone);
  }
  ~zone_scope() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    orv::platform::zone_changed();
  }
  void set(const char* zone) {
    setenv("TZ", zone, 1);
    orv::platform::zone_changed();
  }

 private:
  bool had_ = false;
  std::string old_;
};

date_record local(int year, int month0, int day, int h = 0, int m = 0, int sec = 0) {
  date_record d;
  EXPECT_TRUE(orv::date_from_fields(d, year, month0, day, h, m, sec));
  return d;
}

TEST(DateCalendar, KnownDays) {
  struct row {
    int year, month, day;
    int64_t number;
    int weekday;
  };
  const row rows[] = {
      {1, 1, 1, 1, 1},              // Monday
      {1970, 1, 1, 719163, 4},      // Thursday
      {1900, 3, 1, 693655, 4},      // after a February of 28 days
      {2000, 2, 29, 730179, 2},     // Tuesday
      {2038, 1, 19, 744018, 2},     // the last day of 32-bit seconds
      {1582, 10, 15, 577736, 5},    // proleptic: no gap at the Julian switch
      {9999, 12, 31, 3652059, 5},   // Friday
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.year);
    EXPECT_EQ(orv::day_number(r.year, r.month, r.day), r.number);
    orv::date_parts p = orv::broken_down(int32_t(r.number));
    EXPECT_EQ(p.year, r.year);
    EXPECT_EQ(p.month + 1, r.month);
    EXPECT_EQ(p.day, r.day);
    EXPECT_EQ(p.weekday, r.weekday);
  }
  // Months outside 1-12 carry into the year; excess days run into the next months.
  EXPECT_EQ(orv::day_number(2010, 13, 1), orv::day_number(2011, 1, 1));
  EXPECT_EQ(orv::day_number(2011, 0, 1), orv::day_number(2010, 12, 1));
  EXPECT_EQ(orv::day_number(2011, 1, 32), orv::day_number(2011, 2, 1));
  // Clamped ends of the broken-down form.
  orv::date_parts before = orv::broken_down(-5);
  EXPECT_EQ(before.year * 10000 + (before.month + 1) * 100 + before.day, 101);
  orv::date_parts after = orv::broken_down(4000000);
  EXPECT_EQ(after.year * 10000 + (after.month + 1) * 100 + after.day, 100000101);
}

// Every day from day 0 (0000-12-31; the days before it read as 0000-01-01) to 9999-12-31
// breaks down to the day after the previous one, and back to its own number.
TEST(DateCalendar, EveryDayFollowsThePrevious) {
  int64_t first = 0, end = orv::day_number(10000, 1, 1);
  orv::date_parts prev = orv::broken_down(int32_t(first));
  ASSERT_EQ(prev.year * 10000 + (prev.month + 1) * 100 + prev.day, 1231);
  for (int64_t n = first + 1; n < end; ++n) {
    orv::date_parts p = orv::broken_down(int32_t(n));
    bool next_day = p.year == prev.year && p.month == prev.month && p.day == prev.day + 1;
    bool next_month = p.year == prev.year && p.month == prev.month + 1 && p.day == 1 &&
                      prev.day == orv::month_length(prev.year, prev.month);
    bool next_year = p.year == prev.year + 1 && p.month == 0 && p.day == 1 && prev.month == 11 &&
                     prev.day == 31;
    if (!(next_day || next_month || next_year) || p.weekday != (prev.weekday + 1) % 7 ||
        orv::day_number(p.year, p.month + 1, p.day) != n) {
      FAIL() << "day " << n << " breaks down to " << p.year << "-" << p.month + 1 << "-" << p.day;
    }
    prev = p;
  }
  EXPECT_EQ(prev.year * 10000 + (prev.month + 1) * 100 + prev.day, 99991231);
}

TEST(DateCalendar, LeapYears) {
  const std::pair<int, int> february[] = {{1900, 28}, {2000, 29}, {2100, 28}, {2004, 29}, {2011, 28}};
  for (auto [year, days] : february) EXPECT_EQ(orv::month_length(year, 1), days) << year;
  EXPECT_EQ(orv::month_length(2011, 13), 29);  // February 2012, carried
  EXPECT_EQ(orv::month_length(2012, -1), 31);  // December 2011
}

// Local fields to UTC and back at the offset in force on that date, in zones with and without
// daylight saving time, across the changes.
TEST(DateZones, LocalAndUtcRoundTrips) {
  struct row {
    const char* zone;
    int year, month0, day, h, m;
    const char* utc;
    int offset;  // minutes west
  };
  const row rows[] = {
      {"UTC", 2024, 6, 1, 12, 0, "2024-07-01T12:00:00Z", 0},
      {"Asia/Tokyo", 2011, 9, 2, 9, 5, "2011-10-02T00:05:00Z", -540},
      {"Asia/Tokyo", 1949, 6, 1, 12, 0, "1949-07-01T02:00:00Z", -600},  // summer time of 1949
      {"America/New_York", 2024, 0, 15, 12, 0, "2024-01-15T17:00:00Z", 300},
      {"America/New_York", 2024, 2, 10, 1, 59, "2024-03-10T06:59:00Z", 300},
      {"America/New_York", 2024, 2, 10, 3, 0, "2024-03-10T07:00:00Z", 240},
      {"America/New_York", 2024, 6, 4, 12, 0, "2024-07-04T16:00:00Z", 240},
      {"America/New_York", 2024, 10, 3, 3, 0, "2024-11-03T08:00:00Z", 300},
      {"Europe/London", 2024, 2, 31, 0, 30, "2024-03-31T00:30:00Z", 0},
      {"Europe/London", 2024, 2, 31, 2, 30, "2024-03-31T01:30:00Z", -60},
      {"Europe/London", 2024, 9, 27, 12, 0, "2024-10-27T12:00:00Z", 0},
  };
  zone_scope scope("UTC");
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.zone) + " " + r.utc);
    scope.set(r.zone);
    date_record d = local(r.year, r.month0, r.day, r.h, r.m);
    EXPECT_EQ(orv::date_zone_offset(d), r.offset);
    EXPECT_EQ(s(orv::date_iso_text(d)), r.utc);
    date_record u = d;
    EXPECT_TRUE(orv::date_to_utc(u));
    EXPECT_FALSE(orv::date_to_utc(u));  // already UTC
    EXPECT_EQ(u.local, 0);
    EXPECT_EQ(orv::date_zone_offset(u), r.offset);
    EXPECT_TRUE(orv::date_to_local(u));
    EXPECT_EQ(u.days, d.days);
    EXPECT_EQ(u.secs, d.secs);
  }
  // A local time skipped by the spring change moves forward by the hour.
  scope.set("America/New_York");
  date_record gap = local(2024, 2, 10, 2, 30);
  EXPECT_EQ(s(orv::date_iso_text(gap)), "2024-03-10T07:30:00Z");
}

TEST(DateZones, InstantsAndJulianDays) {
  zone_scope scope("Asia/Tokyo");
  date_record d = local(2000, 0, 1, 9, 0, 0);  // 2000-01-01 00:00 UTC
  EXPECT_DOUBLE_EQ(orv::date_julian_day(d), 2451544.5);
  EXPECT_DOUBLE_EQ(orv::date_time_value(d), 946684800000.0);
  date_record t;
  ASSERT_TRUE(orv::date_set_time_value(t, 946684800123.0));  // local keeps its milliseconds
  EXPECT_EQ(t.days, d.days);
  EXPECT_EQ(t.secs, d.secs);
  EXPECT_EQ(t.msec, 123);
  date_record u;
  u.local = 0;
  ASSERT_TRUE(orv::date_set_julian_day(u, 2451545.25));  // 2000-01-01 18:00 UTC
  EXPECT_EQ(s(orv::date_iso_text(u)), "2000-01-01T18:00:00Z");
  ASSERT_TRUE(orv::date_set_julian_day(d, 2451545.25));  // a local date stays local
  EXPECT_EQ(d.local, 1);
  EXPECT_EQ(s(orv::format_date_codes("$Y-$02M-$02D $02h", d)), "2000-01-02 03");
}

// Day numbers and products past 32 bits are refused and leave the date as it was.
TEST(DateRange, RefusedNotWrapped) {
  date_record d = local(2011, 9, 2);
  const date_record before = d;
  EXPECT_FALSE(orv::date_from_fields(d, 2147483647LL, 0, 1, 0, 0, 0));
  EXPECT_FALSE(orv::date_from_fields(d, 2011, 0, 1, 2147483647LL * 86400, 0, 0));
  EXPECT_FALSE(orv::date_set_julian_day(d, 1e300));
  EXPECT_FALSE(orv::date_set_julian_day(d, NAN));
  EXPECT_FALSE(orv::date_set_time_value(d, INFINITY));
  EXPECT_FALSE(orv::date_set_time_value(d, -1e30));
  EXPECT_EQ(d.days, before.days);
  EXPECT_EQ(d.secs, before.secs);
  // The last representable day is stored; one second later is refused.
  date_record end;
  end.days = 2147483647;
  end.secs = 86399;
  end.local = 0;
  date_record moved = end;
  EXPECT_FALSE(orv::date_set_time_value(moved, (double(2147483647 - orv::k_day_1970) + 1) * 86400000.0));
  EXPECT_EQ(moved.days, end.days);
}

TEST(DateText, EveryDollarCode) {
  zone_scope scope("UTC");
  date_record am = local(2011, 9, 2, 9, 5, 7);
  am.msec = 42;
  date_record pm = local(2011, 2, 15, 0, 0, 0);  // midnight: hour 12 on the 12-hour clock
  date_record late = local(1989, 0, 8, 23, 59, 1);
  struct row {
    const date_record* d;
    const char* format;
    const char* expected;
  };
  const row rows[] = {
      {&am, "$Y $M $D", "2011 10 2"},
      {&am, "$h $i $m $s $t", "9 9 5 7 42"},
      {&late, "$h $i", "23 11"},
      {&pm, "$i $A $a", "12 AM am"},
      {&late, "$A $a", "PM pm"},
      {&am, "$W $N", "Sun Oct"},
      {&am, "$X", "\x93\xfa"},                          // "日"
      {&pm, "$X $O", "\x89\xce \x96\xed\x90\xb6"},      // "火 弥生"
      {&am, "$O", "\x90\x5f\x96\xb3\x8c\x8e"},          // "神無月"
      {&am, "$B", "\x8c\xdf\x91\x4f"},                  // "午前"
      {&late, "$B", "\x8c\xdf\x8c\xe3"},                // "午後"
      {&am, "$Z", "\x95\xbd\x90\xac" "23"},             // "平成23"
      {&am, "$q$Q|", "|"},                              // other letters write nothing
      // Widths, zeros, left and sign, digits only while below 10.
      {&am, "[$02M/$02D $2h:$02m:$02s]", "[10/02  9:05:07]"},
      {&am, "[$-4D|$+D|$04t|$-3W|$5N]", "[2   |+2|0042|Sun|  Oct]"},
      {&am, "$12Y|$09D", "2011|000000002"},
      // "$" not followed by a code is text.
      {&am, "US$ 5 $$Y $", "US$ 5 $2011 $"},
  };
  for (const row& r : rows) EXPECT_EQ(s(orv::format_date_codes(r.format, *r.d)), r.expected) << r.format;
}

TEST(DateText, JapaneseEras) {
  zone_scope scope("UTC");
  struct row {
    int year, month0, day;
    const char* expected;
  };
  const row rows[] = {
      {2019, 4, 1, "\x97\xdf\x98\x61" "1 2019"},   // "令和1"
      {2019, 3, 30, "\x95\xbd\x90\xac" "31 2019"},  // "平成31"
      {1989, 0, 8, "\x95\xbd\x90\xac" "1 1989"},   // "平成1"
      {1989, 0, 7, "\x8f\xba\x98\x61" "64 1989"},  // "昭和64"
      {1926, 11, 25, "\x8f\xba\x98\x61" "1 1926"}, // "昭和1"
      {1926, 11, 24, "\x91\xe5\x90\xb3" "15 1926"},  // "大正15"
      {1912, 6, 30, "\x91\xe5\x90\xb3" "1 1912"},  // "大正1"
      {1868, 8, 8, "\x96\xbe\x8e\xa1" "1 1868"},   // "明治1"
      {1868, 8, 7, " 1868"},                       // before the first era: nothing
  };
  for (const row& r : rows) {
    date_record d = local(r.year, r.month0, r.day);
    EXPECT_EQ(s(orv::format_date_codes("$Z $Y", d)), r.expected) << r.year << "-" << r.day;
  }
}

TEST(DateText, FixedAndPrintfForms) {
  zone_scope scope("Asia/Tokyo");
  date_record d = local(2011, 9, 2, 9, 5, 7);
  struct row {
    const char* format;
    bool time_only;
    const char* expected;
  };
  const row rows[] = {
      {"", false, "Sun Oct 2  9:05:07 UTC-0900 2011"},
      {"%d-%d-%d", false, "2011-10-2"},
      {"%04d/%02d/%02d (%s) %02d:%02d:%02d", false, "2011/10/02 (Sun) 09:05:07"},
      {"%02d:%02d:%02d", true, "09:05:07"},
      {"100%% %x %o %c|", false, "100% 7db 12 \x02|"},
      {"%5.1f|%-6s|%+d", false, "2011.0|10    |+2"},
      {"%s|%d", true, "9|5"},  // a number where text is asked for is its decimal text
      {"%d %d", false, "2011 10"},
  };
  for (const row& r : rows) EXPECT_EQ(s(orv::format_date(d, r.format, r.time_only)), r.expected) << r.format;
  EXPECT_EQ(s(orv::date_gmt_text(d)), "Sun, 2 Oct 2011  0:05:07 UTC");
  EXPECT_EQ(s(orv::date_iso_text(d)), "2011-10-02T00:05:07Z");
  // The offset follows the zone's rule for the date: west of UTC is "+".
  scope.set("America/New_York");
  EXPECT_EQ(s(orv::format_date(local(2024, 0, 15, 12), "", false)), "Mon Jan 15 12:00:00 UTC+0500 2024");
  EXPECT_EQ(s(orv::format_date(local(2024, 6, 4, 12), "", false)), "Thu Jul 4 12:00:00 UTC+0400 2024");
  date_record u = local(2024, 6, 4, 12);
  ASSERT_TRUE(orv::date_to_utc(u));
  EXPECT_EQ(s(orv::format_date(u, "", false)), "Thu Jul 4 16:00:00 UTC 2024");  // UTC: no offset
}

// Formats written to overrun a fixed buffer or to make printf read or write through an
// argument: each ends in a bounded, predictable text.
TEST(DateText, HostileFormats) {
  zone_scope scope("UTC");
  date_record d = local(2011, 9, 2, 9, 5, 7);
  // 10,000 characters of codes: formatting stops past 256 bytes, the rest is copied as it is.
  std::string codes;
  while (codes.size() < 10000) codes += "$Y";
  std::string out = s(orv::format_date_codes(codes, d));
  std::string expanded;
  for (int i = 0; i < 64; ++i) expanded += "2011";  // 256 bytes exactly
  EXPECT_EQ(out, expanded + codes.substr(128));
  // 10,000 characters of literal text after one code.
  std::string literal = "$Y" + std::string(10000, 'x') + "$M";
  EXPECT_EQ(s(orv::format_date_codes(literal, d)), "2011" + std::string(10000, 'x') + "$M");
  // A printf-style format of 10,000 conversions: arguments run out into empty fields.
  std::string many;
  while (many.size() < 10000) many += "%d,";
  std::string printed = s(orv::format_date(d, many, false));
  EXPECT_EQ(printed.substr(0, 24), "2011,10,2,0,9,5,7,0,0,0,");
  EXPECT_EQ(printed.size(), std::string("2011,10,2,0,9,5,7,").size() + (many.size() / 3 - 7) * 2);
  struct row {
    const char* format;
    std::string expected;
  };
  const row rows[] = {
      {"%n%n|%d", "|2"},                      // "%n" writes nothing and takes its field
      {"%s %s %s %s %s %s %s %s %s", "2011 10 2 Sun 9 5 7  "},
      {"%999999d", std::string(251, ' ') + "2011"},  // width bounded to 255
      {"%.999999d", std::string(251, '0') + "2011"},
      {"%lln %hhd %Lf %zd %jd", " 10 2.000000 0 9"},
      {"%*d %", "%*d %"},                     // "*" and an unfinished "%" are text
      {"%p %$ %k", "%p %$ %k"},
      {"%#05s|%#d|%#x|%05c", " 2011|10|0x2|    S"},  // flags C leaves undefined are dropped
  };
  for (const row& r : rows) EXPECT_EQ(s(orv::format_date(d, r.format, false)), r.expected) << r.format;
}

}  // namespace
