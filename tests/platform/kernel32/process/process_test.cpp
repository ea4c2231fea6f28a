// Processes: starting programs (argv, program lookup, errors, directory, environment, sessions),
// waiting, exit codes, OpenProcess/TerminateProcess, handles bound to their process, reaping,
// processor binding.
#include <windows.h>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "vyrwin32_spawn.h"

using vyrtest::ChildLine;
using vyrtest::ChildPath;
using vyrtest::Options;
using vyrtest::RunReport;
using vyrtest::Start;
using vyrtest::Started;

namespace {

class ProcessTest : public ::testing::Test {
 protected:
  vyrtest::TempMachine m;

  std::string Scratch(const std::string& name) const { return m.scratch() + "/" + name; }
  void MakeFile(const std::string& path, const std::string& text, mode_t mode) {
    ASSERT_TRUE(vyrtest::WriteFileText(path, text));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
};

// The arguments after "--" as the child saw them.
std::vector<std::string> ArgsAfterDashes(const vyrtest::ChildReport& r) {
  std::vector<std::string> out;
  bool after = false;
  for (const std::string& a : r.argv) {
    if (after) out.push_back(a);
    if (a == "--") after = true;
  }
  return out;
}

struct SplitCase {
  const char* line;
  std::vector<std::string> args;
};

TEST_F(ProcessTest, CommandLineIsSplitByTheRulesOfWin32Programs) {
  const SplitCase cases[] = {
      {"a b c", {"a", "b", "c"}},
      {"\"a b c\" d e", {"a b c", "d", "e"}},
      {"\"ab\\\"c\" \"\\\\\" d", {"ab\"c", "\\", "d"}},
      {"a\\\\\\b d\"e f\"g h", {"a\\\\\\b", "de fg", "h"}},
      {"a\\\\\\\"b c d", {"a\\\"b", "c", "d"}},
      {"a\\\\\\\\\"b c\" d e", {"a\\\\b c", "d", "e"}},
      {"a\"b\"\" c d", {"ab\"", "c", "d"}},
      {"\"\" x", {"", "x"}},
      {"a\t\tb   c", {"a", "b", "c"}},
      {"\"open quote", {"open quote"}},
      {"C:\\dir\\file.txt \\\\server\\share", {"C:\\dir\\file.txt", "\\\\server\\share"}},
      // No shell sees the line: its metacharacters are plain text.
      {"$(touch x) ; `id` > out | *", {"$(touch", "x)", ";", "`id`", ">", "out", "|", "*"}},
  };
  for (const SplitCase& c : cases) {
    vyrtest::ChildReport r = RunReport(m, "", std::string("-- ") + c.line);
    ASSERT_TRUE(r.ok) << c.line;
    EXPECT_EQ(ArgsAfterDashes(r), c.args) << c.line;
  }
  struct stat st;
  EXPECT_NE(stat("x", &st), 0);
  EXPECT_NE(stat("out", &st), 0);
}

TEST_F(ProcessTest, ProgramNameComesFromTheApplicationNameOrTheFirstToken) {
  // With an application name the command line only gives argv, its first token included.
  std::string report = Scratch("r1");
  std::string line = "someprogram --report " + report;
  Options o;
  std::string app = ChildPath();
  o.app = app.c_str();
  Started s;
  Start(&s, &line, o);
  ASSERT_TRUE(s.ok) << s.error;
  s.Wait();
  vyrtest::ChildReport r = vyrtest::ParseChildReport(vyrtest::ReadFileText(report));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.argv[0], "someprogram");

  // Without a command line the application name alone is argv[0], blanks and all.
  std::string dir = Scratch("with blank");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string copy = dir + "/child";
  ASSERT_EQ(symlink(ChildPath().c_str(), copy.c_str()), 0);
  Options o2;
  o2.app = copy.c_str();
  Started s2;
  Start(&s2, nullptr, o2);
  ASSERT_TRUE(s2.ok) << s2.error;
  EXPECT_EQ(s2.Wait(), WAIT_OBJECT_0);
  EXPECT_EQ(s2.ExitCode(), 0u);

  // No search path: a bare name that is not in the caller's directory is not found.
  std::string bin = ChildPath().substr(0, ChildPath().rfind('/'));
  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  std::string bare = "vyr_test_child --exit 0";
  Started s3;
  Start(&s3, &bare);
  EXPECT_FALSE(s3.ok);
  EXPECT_EQ(s3.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A relative program name is relative to the caller's directory, not the child's.
  ASSERT_EQ(chdir(bin.c_str()), 0);
  std::string rel = "vyr_test_child --exit 4";
  Options o4;
  std::string elsewhere = m.scratch();
  o4.cwd = elsewhere.c_str();
  Started s4;
  Start(&s4, &rel, o4);
  ASSERT_TRUE(s4.ok) << s4.error;
  s4.Wait();
  EXPECT_EQ(s4.ExitCode(), 4u);
}

TEST_F(ProcessTest, ProgramsThatCannotStartGiveWin32Errors) {
  MakeFile(Scratch("plain.txt"), "not a program\n", 0644);
  MakeFile(Scratch("garbage"), "\x01\x02\x03\x04 garbage", 0755);
  MakeFile(Scratch("empty"), "", 0755);
  MakeFile(Scratch("badshebang"), "#!/no/such/interpreter\n", 0755);
  struct Case {
    std::string app;
    DWORD error;
  } cases[] = {
      {Scratch("missing"), ERROR_FILE_NOT_FOUND},
      {Scratch("nodir/missing"), ERROR_PATH_NOT_FOUND},
      {Scratch("plain.txt/child"), ERROR_PATH_NOT_FOUND},
      {Scratch("plain.txt"), ERROR_ACCESS_DENIED},
      {m.scratch(), ERROR_ACCESS_DENIED},
      {Scratch("garbage"), ERROR_BAD_EXE_FORMAT},
      {Scratch("empty"), ERROR_BAD_EXE_FORMAT},
      {Scratch("badshebang"), ERROR_BAD_EXE_FORMAT},
      // Backslashes separate folders too.
      {m.scratch() + "\\nodir\\missing", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    Options o;
    o.app = c.app.c_str();
    Started s;
    Start(&s, nullptr, o);
    EXPECT_FALSE(s.ok) << c.app;
    EXPECT_EQ(s.error, c.error) << c.app;
    EXPECT_EQ(s.pi.hProcess, nullptr);
  }
  // Nothing to start: an empty application name, or no application name and a command line
  // without a first token.
  struct LineCase {
    const char* app;
    std::string line;
    DWORD error;
  } lines[] = {
      {"", "", ERROR_PATH_NOT_FOUND},
      {"", "x", ERROR_PATH_NOT_FOUND},
      {nullptr, "", ERROR_FILE_NOT_FOUND},
  };
  for (const LineCase& c : lines) {
    Options o;
    o.app = c.app;
    Started s;
    Start(&s, &c.line, o);
    EXPECT_FALSE(s.ok) << c.line;
    EXPECT_EQ(s.error, c.error) << (c.app ? "app \"\"" : "no app") << ", line \"" << c.line << "\"";
    EXPECT_EQ(s.pi.hProcess, nullptr);
  }
}

TEST_F(ProcessTest, CurrentDirectoryMustBeAnExistingFolder) {
  MakeFile(Scratch("file"), "x", 0644);
  const std::string bad[] = {"", Scratch("missing"), Scratch("file")};
  for (const std::string& dir : bad) {
    std::string line = ChildLine("--exit 0");
    Options o;
    o.cwd = dir.c_str();
    Started s;
    Start(&s, &line, o);
    EXPECT_FALSE(s.ok) << dir;
    EXPECT_EQ(s.error, static_cast<DWORD>(ERROR_DIRECTORY)) << dir;
  }
  // A given folder (with backslashes) and, without one, the caller's.
  std::string sub = Scratch("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::string win = sub;
  for (char& c : win)
    if (c == '/') c = '\\';
  Options o;
  o.cwd = win.c_str();
  EXPECT_EQ(RunReport(m, "", "", o).cwd, sub);
  ASSERT_EQ(chdir(m.scratch().c_str()), 0);
  EXPECT_EQ(RunReport(m, "").cwd, m.scratch());
}

TEST_F(ProcessTest, EnvironmentIsTheCallersOrTheBlockGiven) {
  setenv("VYR_PROCESS_TEST", "from parent", 1);
  vyrtest::ChildReport inherited = RunReport(m, "");
  ASSERT_NE(inherited.Env("VYR_PROCESS_TEST"), nullptr);
  EXPECT_EQ(*inherited.Env("VYR_PROCESS_TEST"), "from parent");

  const char block[] = "A=1\0B=two words\0C=\0";
  Options o;
  o.env = const_cast<char*>(block);
  vyrtest::ChildReport given = RunReport(m, "", "", o);
  EXPECT_EQ(given.env, (std::vector<std::string>{"A=1", "B=two words", "C="}));

  const char16_t wide[] = u"W=\u00e9t\u00e9\0";
  Options w;
  w.env = const_cast<char16_t*>(wide);
  w.flags = CREATE_UNICODE_ENVIRONMENT;
  EXPECT_EQ(RunReport(m, "", "", w).env, (std::vector<std::string>{"W=\xc3\xa9t\xc3\xa9"}));
}

TEST_F(ProcessTest, DetachedAndNewGroupChildrenLeaveTheCallersTerminalGroup) {
  vyrtest::ChildReport plain = RunReport(m, "");
  EXPECT_EQ(plain.pgid, getpgid(0));
  EXPECT_EQ(plain.sid, getsid(0));

  Options group;
  group.flags = CREATE_NEW_PROCESS_GROUP;
  vyrtest::ChildReport g = RunReport(m, "", "", group);
  EXPECT_EQ(g.pgid, g.pid);
  EXPECT_EQ(g.sid, getsid(0));

  Options detached;
  detached.flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  vyrtest::ChildReport d = RunReport(m, "", "", detached);
  EXPECT_EQ(d.sid, d.pid);
  EXPECT_EQ(d.pgid, d.pid);
  // Without standard handles given, a detached child's three are /dev/null.
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(d.fds[fd], "/dev/null") << fd;
}

TEST_F(ProcessTest, WaitAndExitCodes) {
  struct Case {
    std::string args;
    DWORD code;
  } cases[] = {
      {"--exit 0", 0},         {"--exit 3", 3},           {"--exit 255", 255},
      {"--signal 9", 128 + 9}, {"--signal 15", 128 + 15},
  };
  for (const Case& c : cases) {
    std::string line = ChildLine(c.args);
    Started s;
    Start(&s, &line);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_NE(s.pi.dwProcessId, 0u);
    EXPECT_EQ(WaitForSingleObjectEx(s.pi.hProcess, INFINITE, FALSE), WAIT_OBJECT_0) << c.args;
    EXPECT_EQ(s.ExitCode(), c.code) << c.args;
    // The thread handle ends with the process.
    EXPECT_EQ(WaitForSingleObject(s.pi.hThread, 0), WAIT_OBJECT_0);
  }

  std::string line = ChildLine("--sleep 3000");
  Started s;
  Start(&s, &line);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(s.Wait(100), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(s.ExitCode(), static_cast<DWORD>(STILL_ACTIVE));
  // A thread handle is not a process handle.
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeProcess(s.pi.hThread, &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(TerminateProcess(s.pi.hProcess, 7));
}

TEST_F(ProcessTest, BadHandlesFailWithInvalidHandle) {
  std::string line = ChildLine("--exit 0");
  Started s;
  Start(&s, &line);
  ASSERT_TRUE(s.ok);
  HANDLE closed = s.pi.hProcess;
  s.Wait();
  ASSERT_TRUE(CloseHandle(closed));
  s.pi.hProcess = nullptr;
  for (HANDLE h : {static_cast<HANDLE>(nullptr), closed, reinterpret_cast<HANDLE>(0x7ffffff0)}) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObjectEx(h, 10, FALSE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    DWORD code;
    EXPECT_FALSE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(TerminateProcess(h, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  // The pseudo handle of this process runs while it asks.
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 10), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(ProcessTest, OpenProcessAndTerminate) {
  SetLastError(0);
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // An id above the kernel's limit names no process.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  std::string line = ChildLine("--sleep 10000");
  Started s;
  Start(&s, &line);
  ASSERT_TRUE(s.ok);
  HANDLE query = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, s.pi.dwProcessId);
  HANDLE all = OpenProcess(PROCESS_ALL_ACCESS, FALSE, s.pi.dwProcessId);
  ASSERT_NE(query, nullptr);
  ASSERT_NE(all, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(query, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  // A handle opened without PROCESS_TERMINATE may not end the process.
  EXPECT_FALSE(TerminateProcess(query, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  EXPECT_TRUE(TerminateProcess(all, 1067));
  // Ended at once, and every handle of this process reports the code given.
  EXPECT_EQ(s.Wait(0), WAIT_OBJECT_0);
  for (HANDLE h : {s.pi.hProcess, query, all}) {
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, 1067u);
  }
  // An ended process cannot be terminated again.
  EXPECT_FALSE(TerminateProcess(s.pi.hProcess, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(query);
  CloseHandle(all);
}

TEST_F(ProcessTest, TerminateRightNeedsPermissionToSignal) {
  if (geteuid() != 0) {
    // An ordinary user may not signal init.
    EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, 1), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE q = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 1);
    EXPECT_NE(q, nullptr);
    CloseHandle(q);
    return;
  }
  // As root: a child that becomes another user asks for this process.
  std::string out = Scratch("out.txt");
  std::string line =
      ChildLine("--output " + out + " --setuid 65534 --open-process " + std::to_string(getpid()) +
                ":1 --open-process " + std::to_string(getpid()) + ":0x400");
  Started s;
  Start(&s, &line);
  ASSERT_TRUE(s.ok);
  s.Wait();
  EXPECT_EQ(s.ExitCode(), 0u);
  std::string pid = std::to_string(getpid());
  EXPECT_EQ(vyrtest::ReadFileText(out),
            "openprocess " + pid + " failed 5\nopenprocess " + pid + " ok\n");
}

TEST_F(ProcessTest, ProcessHandleStaysBoundToItsProcessWhenTheIdIsReused) {
  std::string line = ChildLine("--exit 5");
  Started first;
  Start(&first, &line);
  ASSERT_TRUE(first.ok);
  ASSERT_EQ(first.Wait(), WAIT_OBJECT_0);
  DWORD pid = first.pi.dwProcessId;
  HANDLE opened = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);  // the ended child, still known
  // Make the kernel hand out the same id again (needs the right to set ns_last_pid).
  Started second;
  std::string sleeper = ChildLine("--sleep 10000");
  for (int attempt = 0; attempt < 20 && second.pi.dwProcessId != pid; ++attempt) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << (pid - 1);
    last.close();
    if (!last) break;
    if (second.pi.hProcess != nullptr) {
      TerminateProcess(second.pi.hProcess, 0);
      CloseHandle(second.pi.hProcess);
      CloseHandle(second.pi.hThread);
      second.pi = PROCESS_INFORMATION{};
    }
    Start(&second, &sleeper);
  }
  if (second.pi.dwProcessId != pid) {
    if (opened != nullptr) CloseHandle(opened);
    if (second.pi.hProcess != nullptr) TerminateProcess(second.pi.hProcess, 0);
    GTEST_SKIP() << "cannot make the kernel reuse a process id here";
  }
  for (HANDLE h : {first.pi.hProcess, opened}) {
    if (h == nullptr) continue;
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(code, 5u);
    EXPECT_FALSE(TerminateProcess(h, 9));
  }
  // The new process with the old id was not touched; a fresh open reaches it.
  EXPECT_EQ(second.ExitCode(), static_cast<DWORD>(STILL_ACTIVE));
  HANDLE fresh = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  ASSERT_NE(fresh, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(fresh, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_TRUE(TerminateProcess(fresh, 0));
  CloseHandle(fresh);
  if (opened != nullptr) CloseHandle(opened);
}

// Whether pid is a zombie child of this process.
bool IsOurZombie(DWORD pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  std::string rest = text.substr(text.rfind(')') + 2);
  char state = rest[0];
  long ppid = std::atol(rest.c_str() + 2);
  return state == 'Z' && ppid == getpid();
}

// Starts the test child with args and closes both of its handles at once; its id, 0 on failure.
DWORD StartAndLetGo(const char* args) {
  std::string line = ChildLine(args);
  PROCESS_INFORMATION pi = {};
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

TEST_F(ProcessTest, ChildrenWhoseHandlesAreClosedAreReapedWhenTheyEnd) {
  std::vector<DWORD> pids;
  for (const char* args : {"--exit 0", "--sleep 300 --exit 1", "--signal 9"}) {
    const DWORD pid = StartAndLetGo(args);
    ASSERT_NE(pid, 0u) << args;
    pids.push_back(pid);
  }
  // Give them time to end, then none may remain a zombie.
  for (DWORD pid : pids)
    EXPECT_TRUE(vyrtest::WaitUntil([&] {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      return !in || !IsOurZombie(pid);
    })) << pid;
  // And none of them is still running: they were collected, not left behind.
  usleep(500 * 1000);
  for (DWORD pid : pids) EXPECT_FALSE(IsOurZombie(pid));
}

// A caller that collects its children itself (a supervisor) gets every exit status: the
// platform's collection of let-go children is off for it.
TEST_F(ProcessTest, ALetGoChildIsLeftToACallerThatCollectsItsChildren) {
  struct Reaping {
    Reaping() { VyrWin32SetChildReaping(FALSE); }
    ~Reaping() { VyrWin32SetChildReaping(TRUE); }
  } off;
  const DWORD pid = StartAndLetGo("--exit 7");
  ASSERT_NE(pid, 0u);
  // Long past the platform's own look at ended children: the status is still the caller's.
  EXPECT_TRUE(vyrtest::WaitUntil([&] { return IsOurZombie(pid); })) << pid;
  usleep(400 * 1000);
  siginfo_t info = {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED), 0) << strerror(errno);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 7);
}

TEST_F(ProcessTest, AffinityBindsTheProcessToTheProcessorsOfTheMask) {
  DWORD_PTR mine = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &mine, &system));
  ASSERT_NE(mine, 0u);
  int cpu = 63;
  while (!(mine & (DWORD_PTR(1) << cpu))) --cpu;  // the highest processor we may use

  std::string report = Scratch("affinity.txt");
  std::string line = ChildLine("--sleep 300 --report " + report);
  Started s;
  Start(&s, &line);
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(SetProcessAffinityMask(s.pi.hProcess, DWORD_PTR(1) << cpu));
  DWORD_PTR child = 0;
  EXPECT_TRUE(GetProcessAffinityMask(s.pi.hProcess, &child, &system));
  EXPECT_EQ(child, DWORD_PTR(1) << cpu);
  s.Wait();
  vyrtest::ChildReport r = vyrtest::ParseChildReport(vyrtest::ReadFileText(report));
  EXPECT_EQ(r.affinity, std::vector<int>{cpu});

  // No processor, or one the machine does not have.
  int present = 0;
  while (present < 64 && (system & (DWORD_PTR(1) << present))) ++present;
  std::vector<DWORD_PTR> bad = {0};
  if (present < 64) bad.push_back(DWORD_PTR(1) << present);
  for (DWORD_PTR mask : bad) {
    EXPECT_FALSE(SetProcessAffinityMask(GetCurrentProcess(), mask)) << mask;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // An ended process cannot be bound.
  EXPECT_FALSE(SetProcessAffinityMask(s.pi.hProcess, 1));
}

// The descriptors this process holds.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// A launcher keeps nothing open for the children it no longer holds handles to: a thousand of
// them would otherwise exhaust the usual limit of 1,024 descriptors, and every later child
// would start with a copy of them all.
TEST_F(ProcessTest, ChildrenWhoseHandlesAreClosedHoldNoDescriptorOfTheLauncher) {
  std::vector<DWORD> pids;
  const int before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    const DWORD pid = StartAndLetGo("--sleep 10000");
    ASSERT_NE(pid, 0u);
    pids.push_back(pid);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  // Still collected once they end.
  for (DWORD pid : pids) kill(static_cast<pid_t>(pid), SIGKILL);
  for (DWORD pid : pids)
    EXPECT_TRUE(vyrtest::WaitUntil([&] {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      return !in || !IsOurZombie(pid);
    })) << pid;
}

// A child forked (without exec) while another thread makes and closes handles can make its
// own: the handle table's lock is never left held in the child.
TEST_F(ProcessTest, AChildForkedWhileAnotherThreadUsesHandlesCanMakeItsOwn) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t)
    churn.emplace_back([&] {
      while (!stop.load()) CloseHandle(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    });
  int hung = 0;
  for (int i = 0; i < 1000 && hung == 0; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(CreateEventA(nullptr, TRUE, FALSE, nullptr) != nullptr ? 0 : 1);
    int status = -1;
    for (int waited = 0; waited < 500 && waitpid(pid, &status, WNOHANG) == 0; ++waited)
      usleep(10000);
    if (status == -1) {
      ++hung;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  stop = true;
  for (std::thread& t : churn) t.join();
  EXPECT_EQ(hung, 0) << "a child waited for the handle table's lock";
}

}  // namespace
