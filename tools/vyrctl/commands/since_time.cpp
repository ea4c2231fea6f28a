// since_time.cpp: the times operators type for `vyrctl events --since`.
#include "since_time.h"

#include <stdio.h>

#include <cctype>
#include <cstdlib>

namespace vyrctl {
namespace {

bool AllDigits(const std::string& s) {
  // Eighteen digits fit a long long, so the callers' atoll cannot overflow.
  if (s.empty() || s.size() > 18) return false;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return false;
  return true;
}

// Local midnight of the day now falls on, days back.
time_t Midnight(time_t now, int daysBack) {
  struct tm tm;
  localtime_r(&now, &tm);
  // The day may drop to 0 or below; mktime carries it into the month before, so one day back from
  // 1 March is the last of February.
  tm.tm_mday -= daysBack;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // With -1, mktime works out whether summer time holds at that midnight, which can differ from
  // now.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// "90s", "15m", "2h", "3d", with an optional leading '-' or trailing " ago": seconds back.
bool ParseSpan(std::string s, long long* seconds) {
  // Both marks are dropped before the unit is read, so "2d ago" and "-2d" both become "2d", 172800
  // seconds.
  if (s.size() > 4 && s.compare(s.size() - 4, 4, " ago") == 0) s.resize(s.size() - 4);
  if (!s.empty() && s[0] == '-') s.erase(0, 1);
  if (s.size() < 2) return false;
  long long unit = 0;
  switch (s.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return false;
  }
  s.pop_back();
  // Nine digits at most keep the product in range even for days: 999999999 * 86400 is about
  // 8.6e13.
  if (!AllDigits(s) || s.size() > 9) return false;
  *seconds = std::atoll(s.c_str()) * unit;
  return true;
}

// "HH:MM" or "HH:MM:SS" exactly.
bool ParseClock(const std::string& s, int* h, int* m, int* sec) {
  int used = 0;
  *sec = 0;
  // %n gives the characters consumed, so a short field with something after it, as in "1:02:03x",
  // stops at 7 and is refused.
  if (s.size() == 8 && sscanf(s.c_str(), "%2d:%2d:%2d%n", h, m, sec, &used) == 3 && used == 8) {
  } else if (!(s.size() == 5 && sscanf(s.c_str(), "%2d:%2d%n", h, m, &used) == 2 && used == 5)) {
    return false;
  }
  // %2d also takes a sign: without this check of the hour and minute digits "+1:30" would pass as
  // 1:30.
  for (size_t i : {0, 1, 3, 4})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return *h <= 23 && *m <= 59 && *sec <= 60;
}

// "Z", "+HH:MM", "+HHMM", "+HH" (or '-'): seconds east of UTC.
bool ParseOffset(const std::string& s, long* east) {
  if (s == "Z" || s == "z") {
    *east = 0;
    return true;
  }
  if (s.size() < 3 || (s[0] != '+' && s[0] != '-')) return false;
  std::string digits;
  // Only a colon right after the hours is dropped: "+01:00" becomes "0100", while one elsewhere
  // stays and fails AllDigits.
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i] != ':' || i != 3) digits += s[i];
  if (!AllDigits(digits) || (digits.size() != 2 && digits.size() != 4)) return false;
  const long h = std::atol(digits.substr(0, 2).c_str());
  const long m = digits.size() == 4 ? std::atol(digits.substr(2).c_str()) : 0;
  if (h > 23 || m > 59) return false;
  *east = (s[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  return true;
}

// "YYYY-MM-DD" with an optional time after ' ' or 'T' and an optional offset after the time.
bool ParseDate(const std::string& s, time_t* at) {
  int y, mo, d, used = 0;
  if (s.size() < 10 || sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10)
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || y < 1970) return false;
  int h = 0, mi = 0, sec = 0;
  bool hasOffset = false;
  long east = 0;
  if (s.size() > 10) {
    if (s[10] != ' ' && s[10] != 'T' && s[10] != 't') return false;
    std::string rest = s.substr(11);
    // The search starts after the date, whose own hyphens would otherwise look like an offset's
    // sign. "22:39+01:00" splits into "22:39" and "+01:00".
    const size_t zone = rest.find_first_of("Zz+-");
    if (zone != std::string::npos) {
      if (!ParseOffset(rest.substr(zone), &east)) return false;
      hasOffset = true;
      rest.resize(zone);
    }
    if (!ParseClock(rest, &h, &mi, &sec)) return false;
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  // An offset east of UTC is ahead of it, so it is subtracted: 22:39+01:00 is 21:39 UTC. Without
  // one the fields are local time.
  const time_t t = hasOffset ? timegm(&tm) - east : mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  *at = t;
  return true;
}

}  // namespace

const char kSinceForms[] =
    "seconds since 1970 (or @seconds), now, today, yesterday, a span back from now (-1h, 90s, "
    "15m, 2d, \"2d ago\"), a time of today (22:39[:05]) or a date YYYY-MM-DD with an optional "
    "time (' ' or T, then HH:MM[:SS]) and offset (Z, +01:00); local time unless an offset is given";

// Tries the forms in turn and writes *at only on success. Plain digits come first, so "2027" means
// 2027 seconds after 1970, not a year.
bool ParseSinceTime(const std::string& text, time_t now, time_t* at) {
  time_t t = 0;
  long long back = 0;
  int h, m, sec;
  const std::string digits = !text.empty() && text[0] == '@' ? text.substr(1) : text;
  if (AllDigits(digits)) {
    t = static_cast<time_t>(std::atoll(digits.c_str()));
  } else if (text == "now") {
    t = now;
  } else if (text == "today" || text == "yesterday") {
    t = Midnight(now, text == "today" ? 0 : 1);
  } else if (ParseSpan(text, &back)) {
    t = now - static_cast<time_t>(back);
  } else if (ParseClock(text, &h, &m, &sec)) {
    struct tm tm;
    localtime_r(&now, &tm);
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    t = mktime(&tm);
  } else if (!ParseDate(text, &t)) {
    return false;
  }
  *at = t < 0 ? 0 : t;
  return true;
}

}  // namespace vyrctl
