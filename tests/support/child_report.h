// child_report.h: reading what vyr_test_child --report wrote (see tests/support/test_child.cpp).
#ifndef VYR_TESTS_SUPPORT_CHILD_REPORT_H
#define VYR_TESTS_SUPPORT_CHILD_REPORT_H

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vyrtest {

// Turns the text report of a child process into fields that a test can compare. ParseChildReport
// splits each line into key and value, unescapes the value and files it by key; repeated argv, env
// and affinity lines add up in their order, while lines without '=' and unknown keys are skipped.
// Only an argc line sets ok, so test it first: without a report the numbers are simply 0 and the
// lists empty.
struct ChildReport {
  bool ok = false;  // a report was read
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> env;    // "NAME=value", in the child's order
  std::map<int, std::string> fds;  // descriptor -> what /proc/self/fd shows
  std::vector<int> affinity;       // processor numbers
  long pid = 0, ppid = 0, pgid = 0, sid = 0;

  // The value of an environment variable, or null when the child did not have it.
  const std::string* Env(const std::string& name) const {
    // Comparing the '=' as well keeps a search for PATH from matching PATHEXT=. The first match
    // wins.
    for (const std::string& e : env)
      if (e.compare(0, name.size() + 1, name + "=") == 0) {
        cache_ = e.substr(name.size() + 1);
        return &cache_;
      }
    return nullptr;
  }

 private:
  // Holds the text Env points to, so the next successful look-up on the same report changes it.
  // Copy the value to keep two.
  mutable std::string cache_;
};

inline std::string UnescapeReportValue(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // "a%41b" becomes "aAb": the two hex digits are consumed together with the sign. A '%' with
    // fewer than two characters after it is kept as it is.
    if (v[i] == '%' && i + 2 < v.size()) {
      out += static_cast<char>(std::strtol(v.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

inline ChildReport ParseChildReport(const std::string& text) {
  ChildReport r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string::size_type eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    // Only the first '=' splits, so env=A=b keeps "A=b" as its value. Unescaping comes after the
    // split, so an escaped newline cannot break a line.
    std::string value = UnescapeReportValue(line.substr(eq + 1));
    if (key == "argc") {
      r.ok = true;
    } else if (key == "argv") {
      r.argv.push_back(value);
    } else if (key == "cwd") {
      r.cwd = value;
    } else if (key == "env") {
      r.env.push_back(value);
    } else if (key == "fd") {
      std::string::size_type sp = value.find(' ');
      // "3 /dev/null" gives entry 3 with that path; without a space the path is empty.
      r.fds[std::atoi(value.substr(0, sp).c_str())] =
          sp == std::string::npos ? std::string() : value.substr(sp + 1);
    } else if (key == "affinity") {
      std::istringstream cpus(value);
      std::string c;
      while (std::getline(cpus, c, ','))
        if (!c.empty()) r.affinity.push_back(std::atoi(c.c_str()));
    } else if (key == "pid") {
      r.pid = std::atol(value.c_str());
    } else if (key == "ppid") {
      r.ppid = std::atol(value.c_str());
    } else if (key == "pgid") {
      r.pgid = std::atol(value.c_str());
    } else if (key == "sid") {
      r.sid = std::atol(value.c_str());
    }
  }
  return r;
}

}  // namespace vyrtest

#endif
