// Dates: the "$" format codes shared by the log's time stamps and the Date class.
#ifndef ORV_SCRIPTER_DATE_H
#define ORV_SCRIPTER_DATE_H

#include "scripter/text.h"

namespace orv {

struct date_fields {
  int year, month, day, weekday;  // month 1-12, weekday 0 = Sunday
  int hour, minute, second, msec;
};

// Formats the fields with "$" codes ("$02M", "$2h", "$W" ...): text between codes is copied;
// the output is bounded to 256 bytes, after which the rest of the format is copied unchanged.
text format_date_codes(const char* format, const date_fields& d);

}  // namespace orv

#endif
