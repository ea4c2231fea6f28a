// since_time.h: the times operators type for `vyrctl events --since`.
#ifndef VYRCTL_SINCE_TIME_H
#define VYRCTL_SINCE_TIME_H

#include <time.h>

#include <string>

namespace vyrctl {

// Parses a point in time, relative to now where the text is (local time unless it says
// otherwise):
//   1767225600, @1767225600         seconds since 1970
//   now, today, yesterday           now; today's and yesterday's midnight
//   -1h, 1h, 90s, -15m, 2d, 2d ago  that long before now
//   22:39, 22:39:05                 today at that time
//   2027-01-04, 2027-01-04 22:39[:05], 2027-01-04T22:39:05   that date and time
//   ... with Z, +01:00 or -0500 after the time   in UTC, or at that offset from UTC
// False for anything else. A time before 1970 gives 0.
bool ParseSinceTime(const std::string& text, time_t now, time_t* at);

// The forms above, for a usage message.
extern const char kSinceForms[];

}  // namespace vyrctl

#endif
