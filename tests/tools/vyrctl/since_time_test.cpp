// The times `vyrctl events --since` takes, as a table: each form operators type, against a
// fixed now, in UTC and in a zone one hour east of it.
#include "since_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

// 2027-01-05 00:30:00 UTC.
constexpr time_t kNow = 1799109000;

struct Case {
  const char* text;
  time_t want;  // -1: refused
};

// The checks are EXPECT ones, so a wrong row is reported with its text and the rows after it still
// run.
void CheckAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // No row expects -7, so a parse that returns true without writing the time fails the
    // comparison below.
    time_t at = -7;
    const bool ok = vyrctl::ParseSinceTime(c.text, kNow, &at);
    if (c.want < 0) {
      EXPECT_FALSE(ok) << c.text << " gave " << at;
    } else {
      EXPECT_TRUE(ok) << c.text;
      EXPECT_EQ(at, c.want) << c.text;
    }
  }
}

// TZ belongs to the whole process, so the fixture puts it back after each test. had_ tells a TZ
// that was unset from one that was set, since the two are restored differently.
class SinceTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_ = tz != nullptr ? tz : "";
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps the zone it last read, so it must be told to read the restored TZ.
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(SinceTime, FormsOperatorsType) {
  Zone("UTC0");
  // Midnight is 1799107200 and now is 1800 seconds later. A bare 22:39 is today's even though it
  // lies ahead of now, and 17:39 at -0500 is 22:39 UTC.
  CheckAll({
      {"1799102340", 1799102340},
      {"@1799102340", 1799102340},
      {"now", kNow},
      {"today", 1799107200},
      {"yesterday", 1799020800},
      {"-1h", kNow - 3600},
      {"1h", kNow - 3600},
      {"90s", kNow - 90},
      {"-15m", kNow - 900},
      {"2d ago", kNow - 2 * 86400},
      {"22:39", 1799107200 + 22 * 3600 + 39 * 60},
      {"00:10:05", 1799107200 + 605},
      {"2027-01-04", 1799020800},
      {"2027-01-04 22:39", 1799102340},
      {"2027-01-04T22:39:00", 1799102340},
      {"2027-01-04T22:39:00Z", 1799102340},
      {"2027-01-04T23:39+01:00", 1799102340},
      {"2027-01-04T17:39:00-0500", 1799102340},
      {"1969-12-31", -1},
      {"", -1},
      {"-", -1},
      {"h", -1},
      {"-1y", -1},
      {"1.5h", -1},
      {"tomorrow", -1},
      {"24:00", -1},
      {"22:60", -1},
      {"2:39", -1},
      {"2027-13-01", -1},
      {"2027-01-32", -1},
      {"2027-01-04 22", -1},
      {"2027-01-04X22:39", -1},
      {"2027-01-04T22:39+25:00", -1},
      {"2027-01-04T22:39:00Zjunk", -1},
  });
}

TEST_F(SinceTime, LocalTimesFollowTheZone) {
  Zone("CET-1");  // one hour east of UTC, no summer time
  // Now is 01:30 local time, and local midnight is 23:00 UTC the day before, 1799103600. The row
  // with a Z and the relative one do not move with the zone.
  CheckAll({
      {"today", 1799107200 - 3600},  // local midnight of 2027-01-05 01:30
      {"yesterday", 1799020800 - 3600},
      {"22:39", 1799107200 - 3600 + 22 * 3600 + 39 * 60},
      {"2027-01-04 23:39", 1799102340},
      {"2027-01-04T22:39Z", 1799102340},
      {"-1h", kNow - 3600},
  });
}

}  // namespace
