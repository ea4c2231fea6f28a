// What a child receives of its parent: exactly the inheritable handles (rebuilt at the same
// values) and no other descriptor; the standard handles given, /dev/null for invalid ones.
#include <windows.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "child.h"

using vyrtest::ChildLine;
using vyrtest::Options;
using vyrtest::RunReport;
using vyrtest::Start;
using vyrtest::Started;

namespace {

// Fixture for the tests below: the helpers make scratch paths, open files with or without
// inheritance, and print handle values as the child's options take them.
class InheritTest : public ::testing::Test {
 protected:
  vyrtest::TempMachine m;

  std::string Scratch(const std::string& name) const { return m.scratch() + "/" + name; }
  // A file opened here is truncated unless the caller passes another disposition. Inheritability
  // is fixed at creation through the security attributes. A failed open is recorded but does not
  // stop the test, so the caller goes on with INVALID_HANDLE_VALUE.
  HANDLE Open(const std::string& path, bool inheritable, DWORD disposition = CREATE_ALWAYS) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, inheritable ? TRUE : FALSE};
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &sa,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    return h;
  }
  // The value is printed in decimal, despite the name: handle 0x44 gives "68". The same text goes
  // into the child's options and into the expected output, so both sides must keep one format.
  static std::string Hex(HANDLE h) { return std::to_string(reinterpret_cast<uintptr_t>(h)); }
  // The descriptors above the standard three.
  static std::set<std::string> Extra(const vyrtest::ChildReport& r) {
    // As a set of targets, two descriptors on one file count once; sizes are numbers of distinct
    // targets, not of descriptors.
    std::set<std::string> out;
    for (const auto& [fd, target] : r.fds)
      if (fd > 2) out.insert(target);
    return out;
  }
};

TEST_F(InheritTest, OnlyInheritableHandlesArriveAndKeepTheirValues) {
  HANDLE in1 = Open(Scratch("inherit1"), true);
  HANDLE in2 = Open(Scratch("inherit2"), true);
  HANDLE priv = Open(Scratch("private"), false);
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE ev = CreateEventA(&sa, TRUE, FALSE, "Global\\inherited");
  // A descriptor opened behind the platform's back, not close-on-exec, must not leak either.
  int raw = open(Scratch("raw").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(raw, 0);

  // The order matters: in1 is probed as open before the last option closes it, and the expected
  // text below follows the same sequence.
  std::string probes = "--handle " + Hex(in1) + " --handle " + Hex(in2) + " --handle " + Hex(priv) +
                       " --handle " + Hex(ev) + " --close-handle " + Hex(in1);
  std::string out = Scratch("probes.txt");
  Options yes;
  yes.inherit = TRUE;
  // The descriptor list has to be taken before these probes run, since inherit1 must still be in
  // it although the child closes that handle.
  vyrtest::ChildReport r = RunReport(m, "--output " + out, probes, yes);
  ASSERT_TRUE(r.ok);
  std::set<std::string> extra = Extra(r);
  EXPECT_EQ(extra.count(Scratch("inherit1")), 1u);
  EXPECT_EQ(extra.count(Scratch("inherit2")), 1u);
  EXPECT_EQ(extra.count(Scratch("private")), 0u);
  EXPECT_EQ(extra.count(Scratch("raw")), 0u);
  // The total catches a leak that the checks by name would miss.
  EXPECT_EQ(extra.size(), 3u) << "two files and the event";
  EXPECT_EQ(r.Env("VYRWIN32_INHERITED"), nullptr);  // consumed by the child's platform layer
  EXPECT_EQ(vyrtest::ReadFileText(out), "handle " + Hex(in1) + " open\nhandle " + Hex(in2) +
                                            " open\nhandle " + Hex(priv) + " closed\nhandle " +
                                            Hex(ev) + " open\nclose " + Hex(in1) + " ok\n");

  // Without inheritance nothing arrives.
  Options no;
  // The same handles are still open and inheritable here; only the inherit option differs.
  vyrtest::ChildReport none = RunReport(m, "--output " + out, probes, no);
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(Extra(none).empty());
  // The child closed in1 in its own process only, so this process still has all four to close.
  for (HANDLE h : {in1, in2, priv, ev}) CloseHandle(h);
  close(raw);
}

TEST_F(InheritTest, AFileCanBeBothStandardOutputAndAnInheritedHandle) {
  HANDLE file = Open(Scratch("chain"), true);
  Options o;
  o.inherit = TRUE;
  o.si.dwFlags = STARTF_USESTDHANDLES;
  o.si.hStdOutput = file;
  o.si.hStdError = INVALID_HANDLE_VALUE;
  // No --output is given, so the probe's result goes to standard output and lands in the file
  // after "first".
  std::string line = ChildLine("--stdout first --handle " + Hex(file));
  Started s;
  Start(&s, &line, o);
  ASSERT_TRUE(s.ok);
  s.Wait();
  CloseHandle(file);
  EXPECT_EQ(vyrtest::ReadFileText(Scratch("chain")), "first\nhandle " + Hex(file) + " open\n");
}

TEST_F(InheritTest, StandardHandlesAreTheOnesGivenOrDevNull) {
  vyrtest::WriteFileText(Scratch("input"), "from the input file\n");
  HANDLE input = CreateFileA(Scratch("input").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(input, INVALID_HANDLE_VALUE);
  HANDLE output = Open(Scratch("output"), true);
  HANDLE error = Open(Scratch("error"), true);
  // Appending, as a launcher does with redirect files: the child writes at the handle's position.
  DWORD written = 0;
  // This moves the file position to 4. A child starting at 0 would overwrite "old\n" with its 20
  // bytes of input text.
  ASSERT_TRUE(WriteFile(output, "old\n", 4, &written, nullptr));

  Options o;
  o.inherit = TRUE;
  // A detached child gets /dev/null by default; the handles given here must take precedence.
  o.flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  o.si.dwFlags = STARTF_USESTDHANDLES;
  o.si.hStdInput = input;  // not inheritable: still the child's standard input
  o.si.hStdOutput = output;
  o.si.hStdError = error;
  std::string line = ChildLine("--cat --stderr oops --exit 0");
  Started s;
  Start(&s, &line, o);
  ASSERT_TRUE(s.ok);
  s.Wait();
  EXPECT_EQ(vyrtest::ReadFileText(Scratch("output")), "old\nfrom the input file\n");
  EXPECT_EQ(vyrtest::ReadFileText(Scratch("error")), "oops\n");

  // Invalid handles become /dev/null; without STARTF_USESTDHANDLES a child that is not
  // detached shares this process's three.
  Options invalid;
  invalid.si.dwFlags = STARTF_USESTDHANDLES;
  invalid.si.hStdInput = INVALID_HANDLE_VALUE;
  invalid.si.hStdOutput = nullptr;
  // Inheritance is not asked for here, yet a standard handle still reaches the child.
  invalid.si.hStdError = output;
  vyrtest::ChildReport r = RunReport(m, "", "", invalid);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.fds[0], "/dev/null");
  EXPECT_EQ(r.fds[1], "/dev/null");
  EXPECT_EQ(r.fds[2], Scratch("output"));
  vyrtest::ChildReport shared = RunReport(m, "");
  char mine[4096];
  // readlink adds no terminator, hence the byte kept free, and returns -1 on failure, which must
  // be ruled out before n is used as an index.
  ssize_t n = readlink("/proc/self/fd/1", mine, sizeof mine - 1);
  ASSERT_GT(n, 0);
  mine[n] = '\0';
  EXPECT_EQ(shared.fds[1], mine);
  for (HANDLE h : {input, output, error}) CloseHandle(h);
}

TEST_F(InheritTest, InheritedProcessHandleReachesTheSameProcess) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  std::string sleeper = ChildLine("--sleep 20000");
  std::string copy = sleeper;
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION target = {};
  // The attributes make only the process handle inheritable; the thread handle gets none and so
  // must be closed in the second child. The command line is passed as a copy because
  // CreateProcessA takes a writable buffer.
  ASSERT_TRUE(
      CreateProcessA(nullptr, copy.data(), &sa, nullptr, FALSE, 0, nullptr, nullptr, &si, &target));
  std::string out = Scratch("procs.txt");
  Options o;
  o.inherit = TRUE;
  vyrtest::ChildReport r = RunReport(
      m,
      "--output " + out + " --handle " + Hex(target.hProcess) + " --handle " + Hex(target.hThread),
      "", o);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(vyrtest::ReadFileText(out), "handle " + Hex(target.hProcess) + " open\nhandle " +
                                            Hex(target.hThread) + " closed\n");
  // The sleeper runs long enough to be there for the probes, so it is ended here rather than left
  // to finish.
  TerminateProcess(target.hProcess, 0);
  CloseHandle(target.hProcess);
  CloseHandle(target.hThread);
}

}  // namespace
