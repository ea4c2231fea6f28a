// Named events: creation and opening, lifetime kept by the holders (children that inherited a
// handle included), namespaces and name encoding, concurrent creators, permissions, signalling.
#include <windows.h>

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "vyrwin32_objects.h"

using vyrtest::ChildLine;
using vyrtest::Options;
using vyrtest::Start;
using vyrtest::Started;

namespace {

// A name of `total` characters: the prefix, then fill up to the length.
std::string Sized(const std::string& prefix, size_t total, char fill) {
  return prefix + std::string(total - prefix.size(), fill);
}

class EventTest : public ::testing::Test {
 protected:
  vyrtest::TempMachine m;

  std::string Objects() const { return m.root() + "/objects"; }
  // The object files (the folder's lock left out).
  std::vector<std::string> ObjectFiles() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(Objects().c_str())) {
      while (struct dirent* de = readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != ".." && n != ".lock") out.push_back(n);
      }
      closedir(d);
    }
    return out;
  }
  static bool Exists(const char* name) {
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (h == nullptr) return false;
    CloseHandle(h);
    return true;
  }
  std::string Scratch(const std::string& name) const { return m.scratch() + "/" + name; }
};

TEST_F(EventTest, CreateOpenAndCloseFollowWin32Lifetime) {
  // Names up to MAX_PATH characters, also those whose encoding would not fit in a file name.
  const std::string names[] = {"Global\\TSK_A.group1",      Sized("Global\\", 255, 'a'),
                               Sized("Global\\", 256, 'b'), Sized("Local\\", 259, 'c'),
                               Sized("", MAX_PATH, 'd'),    Sized("Global\\", 120, '*')};
  for (const std::string& n : names) {
    const char* name = n.c_str();
    EXPECT_FALSE(Exists(name)) << n.size();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << n.size();

    SetLastError(1234);
    HANDLE first = CreateEventA(nullptr, FALSE, FALSE, name);
    ASSERT_NE(first, nullptr) << n.size() << " " << GetLastError();
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE second = CreateEventA(nullptr, FALSE, FALSE, name);
    ASSERT_NE(second, nullptr) << n.size();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << n.size();
    EXPECT_NE(first, second);
    HANDLE opened = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    ASSERT_NE(opened, nullptr) << n.size();

    // The object lives while any handle does.
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(Exists(name)) << n.size();
    EXPECT_TRUE(CloseHandle(opened));
    EXPECT_FALSE(Exists(name)) << n.size();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(ObjectFiles().empty()) << n.size();
    // A name that was gone is new again.
    HANDLE again = CreateEventA(nullptr, FALSE, FALSE, name);
    EXPECT_EQ(GetLastError(), 0u) << n.size();
    CloseHandle(again);
  }

  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(EventTest, NamespacesAreDistinctAndNoPrefixIsLocal) {
  HANDLE global = CreateEventA(nullptr, TRUE, FALSE, "Global\\x");
  ASSERT_NE(global, nullptr);
  EXPECT_FALSE(Exists("Local\\x"));
  EXPECT_FALSE(Exists("x"));
  EXPECT_FALSE(Exists("Global\\X"));  // names are case-sensitive
  HANDLE local = CreateEventA(nullptr, TRUE, FALSE, "x");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_TRUE(Exists("Local\\x"));
  CloseHandle(global);
  CloseHandle(local);
}

TEST_F(EventTest, NamesCannotReachOutsideTheObjectFolder) {
  const std::string names[] = {"Global\\../../escape", "Global\\..", "Local\\a/b", "Local\\a%2Fb",
                               "/etc/passwd", ".lock", "Global\\.lock", "Local\\ \t\n*?",
                               "Global\\\xe9t\xe9",
                               // Too long to encode: a file name of fixed length all the same.
                               Sized("Global\\../", MAX_PATH, '/'), Sized("Local\\", MAX_PATH, '.'),
                               Sized("Local\\", 200, '%'), Sized("Global\\", 256, 'L'),
                               Sized("Global\\", 256, 'l'), Sized("Global-~", 256, '0')};
  std::vector<HANDLE> handles;
  for (const std::string& n : names) {
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, n.c_str());
    ASSERT_NE(h, nullptr) << n;
    // Every name is an object of its own: none is taken for another.
    EXPECT_EQ(GetLastError(), 0u) << n;
    handles.push_back(h);
  }
  EXPECT_EQ(ObjectFiles().size(), std::size(names));
  // Nothing appeared anywhere else on the machine.
  for (const auto& e : std::filesystem::recursive_directory_iterator(m.root())) {
    std::string p = e.path().string();
    // (The machine's own layout aside: its registry and event log folders and its id.)
    bool layout = p == m.root() + "/registry" || p.rfind(m.root() + "/registry/", 0) == 0 ||
                  p == m.root() + "/eventlog" || p == m.root() + "/machine-id";
    EXPECT_TRUE(layout || p.rfind(Objects(), 0) == 0 || p.rfind(m.scratch(), 0) == 0) << p;
  }
  struct stat st;
  EXPECT_NE(stat((m.root() + "/escape").c_str(), &st), 0);
  for (HANDLE h : handles) CloseHandle(h);

  // A backslash after the namespace names a folder of objects that does not exist.
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Global\\a\\b"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // A namespace alone, or followed by an empty name, is no valid object name.
  for (const char* n : {"Global\\", "Local\\", "Global\\\\x", "Local\\\\"}) {
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, n), nullptr) << n;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << n;
    SetLastError(0);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, n), nullptr) << n;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << n;
  }
  // Past MAX_PATH characters, no name is taken.
  for (const std::string& n : {Sized("", MAX_PATH + 1, 'n'), Sized("Global\\", MAX_PATH + 1, 'n'),
                               Sized("Local\\", 400, '*')}) {
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, n.c_str()), nullptr) << n.size();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE)) << n.size();
    SetLastError(0);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, n.c_str()), nullptr) << n.size();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE)) << n.size();
  }
  EXPECT_TRUE(ObjectFiles().empty());
}

TEST_F(EventTest, ALongNameIsNeverTakenForAnotherSharingItsFileName) {
  // A long name's file is named by the digest of its namespace and name, the same in every
  // build, so that processes of different builds share the object.
  const std::string a = Sized("Global\\", MAX_PATH, 'h');
  HANDLE ha = CreateEventA(nullptr, TRUE, FALSE, a.c_str());
  ASSERT_NE(ha, nullptr);
  ASSERT_EQ(ObjectFiles(),
            std::vector<std::string>{
                "Global-~d7630e24d73b6c64bc48ea351ba4faefc57694f528c9660be40fc383d2688f43"});
  std::string file_a = Objects() + "/" + ObjectFiles().at(0);

  // Another name's object put where a's file is: what a digest collision would give.
  const std::string b = Sized("Global\\", MAX_PATH, 'i');
  HANDLE hb = CreateEventA(nullptr, TRUE, TRUE, b.c_str());
  ASSERT_NE(hb, nullptr);
  std::string file_b;
  for (const std::string& f : ObjectFiles())
    if (Objects() + "/" + f != file_a) file_b = Objects() + "/" + f;
  ASSERT_FALSE(file_b.empty());
  ASSERT_EQ(rename(file_b.c_str(), file_a.c_str()), 0);

  // a is refused, never given b's object.
  SetLastError(0);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, a.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, a.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // b's object is untouched: still signalled, as it was made.
  EXPECT_EQ(WaitForSingleObject(hb, 0), WAIT_OBJECT_0);
  // Nor is a held file at a's place that keeps no name at all.
  ASSERT_EQ(truncate(file_a.c_str(), 8), 0);
  SetLastError(0);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, a.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(ha);
  CloseHandle(hb);

  // Once nobody holds the file, it is a leftover like any other: a is new again.
  HANDLE again = CreateEventA(nullptr, TRUE, FALSE, a.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  HANDLE opened = OpenEventA(SYNCHRONIZE, FALSE, a.c_str());
  EXPECT_NE(opened, nullptr);
  CloseHandle(opened);
  CloseHandle(again);
  EXPECT_TRUE(ObjectFiles().empty());
}

TEST_F(EventTest, LeftoverFilesCountAsAbsent) {
  // A file nobody holds (a holder that crashed, say) is no object.
  HANDLE h = CreateEventA(nullptr, TRUE, TRUE, "Global\\stale");
  ASSERT_NE(h, nullptr);
  std::string file = Objects() + "/" + ObjectFiles().at(0);
  std::string saved = file + ".saved";
  ASSERT_EQ(link(file.c_str(), saved.c_str()), 0);
  CloseHandle(h);
  ASSERT_EQ(rename(saved.c_str(), file.c_str()), 0);  // the file is back, unheld
  EXPECT_FALSE(Exists("Global\\stale"));
  HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, "Global\\stale");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  // Taken over as a new object: the old state is gone.
  EXPECT_EQ(WaitForSingleObject(fresh, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(fresh);
}

TEST_F(EventTest, LeftoversOfAnyShapeAreTakenOverInPlace) {
  // What a crashed holder or a foreign file may leave at an object's place: empty, too short,
  // too long with junk after the state, signalled, of another mode. Each is taken over as a
  // new object with the state asked for, and the file is reused rather than made again.
  struct Leftover {
    const char* what;
    std::string bytes;
    mode_t mode;
  };
  const std::string signalled("\x01\0\0\0\x01\0\0\0", 8);
  const Leftover cases[] = {
      {"empty", "", 0644},
      {"short", "\x01\0", 0644},
      {"signalled", signalled, 0644},
      {"long with junk", signalled + std::string(300, 'j'), 0644},
      {"private mode", signalled, 0600},
  };
  for (const Leftover& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = Objects() + "/Global-shaped";
    std::filesystem::create_directories(Objects());
    ASSERT_TRUE(vyrtest::WriteFileText(file, c.bytes));
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, "Global\\shaped");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, 8);
    EXPECT_EQ(after.st_mode & 07777, 0640u);  // the group waits, only the owner signals
    HANDLE again = CreateEventA(nullptr, FALSE, FALSE, "Global\\shaped");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(SetEvent(again));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // one object, auto-reset as asked
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(again);
    CloseHandle(h);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST_F(EventTest, MachinesDoNotSeeEachOthersObjects) {
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "Global\\shared");
  ASSERT_NE(h, nullptr);
  std::string other = m.root() + "/other-machine";
  setenv("VYRWIN32_ROOT", other.c_str(), 1);
  EXPECT_FALSE(Exists("Global\\shared"));
  HANDLE there = CreateEventA(nullptr, TRUE, FALSE, "Global\\shared");
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(there);
  setenv("VYRWIN32_ROOT", m.root().c_str(), 1);
  EXPECT_TRUE(Exists("Global\\shared"));
  CloseHandle(h);
}

TEST_F(EventTest, AnInheritedHandleKeepsTheEventAliveUntilTheChildEndsOrClosesIt) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  struct Case {
    const char* how;
    bool kill;
    std::string name;
  } cases[] = {{"ends", false, "Global\\TSK_run.grp"},
               {"is killed", true, "Global\\TSK_run.grp"},
               {"ends, with a long name", false, Sized("Global\\TSK_run.", MAX_PATH, 'g')},
               {"is killed, with a long name", true, Sized("Local\\TSK_run.", MAX_PATH - 1, '*')}};
  for (const Case& c : cases) {
    const char* name = c.name.c_str();
    HANDLE ev = CreateEventA(&sa, FALSE, FALSE, name);
    ASSERT_NE(ev, nullptr);
    std::string line = ChildLine(c.kill ? "--sleep 20000" : "--sleep 600");
    Options o;
    o.inherit = TRUE;
    o.flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    Started s;
    Start(&s, &line, o);
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(CloseHandle(ev));
    EXPECT_TRUE(Exists(name)) << c.how;
    if (c.kill) {
      EXPECT_TRUE(TerminateProcess(s.pi.hProcess, 1067));
    }
    EXPECT_EQ(s.Wait(), WAIT_OBJECT_0);
    EXPECT_FALSE(Exists(name)) << c.how;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }

  // A child that closes its inherited handle lets the event go while it runs on.
  HANDLE ev = CreateEventA(&sa, FALSE, FALSE, "Global\\closer");
  ASSERT_NE(ev, nullptr);
  std::string out = Scratch("closer.txt");
  std::string h = std::to_string(reinterpret_cast<uintptr_t>(ev));
  std::string line = ChildLine("--output " + out + " --close-handle " + h + " --sleep 20000");
  Options o;
  o.inherit = TRUE;
  Started s;
  Start(&s, &line, o);
  ASSERT_TRUE(s.ok);
  CloseHandle(ev);
  EXPECT_TRUE(
      vyrtest::WaitUntil([&] { return vyrtest::ReadFileText(out) == "close " + h + " ok\n"; }));
  EXPECT_FALSE(Exists("Global\\closer"));
  EXPECT_EQ(s.ExitCode(), static_cast<DWORD>(STILL_ACTIVE));
  TerminateProcess(s.pi.hProcess, 0);

  // Not inherited (bInheritHandles FALSE): the child holds nothing.
  HANDLE ev2 = CreateEventA(&sa, FALSE, FALSE, "Global\\notinherited");
  std::string sleeper = ChildLine("--sleep 20000");
  Started s2;
  Start(&s2, &sleeper);
  ASSERT_TRUE(s2.ok);
  CloseHandle(ev2);
  EXPECT_FALSE(Exists("Global\\notinherited"));
  TerminateProcess(s2.pi.hProcess, 0);
}

TEST_F(EventTest, OtherProcessesSeeTheObject) {
  struct Case {
    std::string seen, unseen;
  } cases[] = {{"Global\\seen", "Global\\unseen"},
               {Sized("Global\\", 256, 's'), Sized("Global\\", 256, 'u')},
               {Sized("Global\\seen", MAX_PATH, '.'), Sized("Global\\unseen", MAX_PATH, '.')}};
  for (const Case& c : cases) {
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, c.seen.c_str());
    ASSERT_NE(ev, nullptr) << c.seen.size();
    std::string out = Scratch("seen.txt");
    std::string line = ChildLine("--output " + out + " --open-event " + c.seen +
                                 " --create-event " + c.seen + " --open-event " + c.unseen);
    Started s;
    Start(&s, &line);
    ASSERT_TRUE(s.ok);
    s.Wait();
    EXPECT_EQ(vyrtest::ReadFileText(out), "event " + c.seen + " open\ncreated " + c.seen +
                                              " 183\nevent " + c.unseen + " missing 2\n");
    CloseHandle(ev);
    EXPECT_FALSE(Exists(c.seen.c_str())) << c.seen.size();
  }
}

TEST_F(EventTest, OfConcurrentCreatorsOnlyOneIsToldTheEventIsNew) {
  // Processes, all at once.
  const int kChildren = 8;
  std::vector<std::unique_ptr<Started>> children;
  for (int i = 0; i < kChildren; ++i) {
    std::string line = ChildLine("--output " + Scratch("c" + std::to_string(i)) +
                                 " --create-event Global\\race --sleep 500");
    children.push_back(std::make_unique<Started>());
    Start(children.back().get(), &line);
    ASSERT_TRUE(children.back()->ok);
  }
  int fresh = 0, existing = 0;
  for (int i = 0; i < kChildren; ++i) {
    children[i]->Wait();
    std::string said = vyrtest::ReadFileText(Scratch("c" + std::to_string(i)));
    if (said == "created Global\\race 0\n") ++fresh;
    if (said == "created Global\\race 183\n") ++existing;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(existing, kChildren - 1);

  // Threads of one process.
  std::atomic<int> news{0};
  std::vector<HANDLE> handles(kChildren);
  std::vector<std::thread> threads;
  for (int i = 0; i < kChildren; ++i)
    threads.emplace_back([&, i] {
      handles[i] = CreateEventA(nullptr, TRUE, FALSE, "Local\\threads");
      if (handles[i] != nullptr && GetLastError() == 0) ++news;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(news.load(), 1);
  for (HANDLE h : handles) CloseHandle(h);
}

TEST_F(EventTest, ObjectsAreReadableByTheGroupAndWritableByTheirOwnerOnly) {
  for (mode_t mask : {mode_t(0), mode_t(077)}) {
    mode_t old = umask(mask);
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "Global\\perm");
    umask(old);
    ASSERT_NE(h, nullptr);
    struct stat st;
    ASSERT_EQ(stat((Objects() + "/" + ObjectFiles().at(0)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "umask " << mask;
    CloseHandle(h);
  }
  if (geteuid() != 0) return;
  // An account outside the machine's group can neither open the object nor create it anew
  // (members are tested with real accounts in tests/platform/access).
  ASSERT_EQ(chmod(m.root().c_str(), 0755), 0);
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, "Global\\owned");
  ASSERT_NE(h, nullptr);
  std::string out = "/tmp/vyr-event-perm-" + std::to_string(getpid());
  std::string line =
      ChildLine("--output " + out +
                " --setuid 65534 --open-event Global\\owned --create-event Global\\owned");
  Started s;
  Start(&s, &line);
  ASSERT_TRUE(s.ok);
  s.Wait();
  EXPECT_EQ(vyrtest::ReadFileText(out),
            "event Global\\owned missing 5\ncreate Global\\owned failed 5\n");
  unlink(out.c_str());
  CloseHandle(h);
}

TEST_F(EventTest, SignallingManualAndAutoResetEvents) {
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, "Local\\manual");
  HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);  // unnamed, signalled
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 20), static_cast<DWORD>(WAIT_TIMEOUT));

  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // A waiter wakes when another thread, or a second handle to the object, sets it.
  HANDLE other = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\manual");
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(other);
    SetEvent(automatic);
  });
  EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 5000), WAIT_OBJECT_0);
  setter.join();
  for (HANDLE h : {manual, automatic, other}) CloseHandle(h);
  EXPECT_FALSE(SetEvent(manual));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace

namespace {

// VyrWin32NamedObjectExists answers as an open would, in every state an object can be in.
TEST_F(EventTest, NamedObjectExistsAnswersAsAnOpenDoes) {
  auto both = [](const char* name) {
    const bool exists = VyrWin32NamedObjectExists(name) != FALSE;
    EXPECT_EQ(exists, Exists(name)) << name;
    return exists;
  };
  EXPECT_FALSE(both("Global\\never"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "Global\\twice");
  HANDLE b = OpenEventA(SYNCHRONIZE, FALSE, "Global\\twice");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(both("Global\\twice"));
  // The first of two handles closed: the object lives on in the other, its file too.
  CloseHandle(a);
  EXPECT_TRUE(both("Global\\twice"));
  EXPECT_EQ(ObjectFiles().size(), 1u);
  CloseHandle(b);
  EXPECT_FALSE(both("Global\\twice"));
  EXPECT_TRUE(ObjectFiles().empty());
  // A file nobody holds is no object.
  HANDLE c = CreateEventA(nullptr, TRUE, FALSE, "Global\\left");
  ASSERT_NE(c, nullptr);
  const std::string file = Objects() + "/" + ObjectFiles().at(0);
  ASSERT_EQ(link(file.c_str(), (file + ".saved").c_str()), 0);
  CloseHandle(c);
  ASSERT_EQ(rename((file + ".saved").c_str(), file.c_str()), 0);
  EXPECT_FALSE(both("Global\\left"));
  // A long name whose file another name's object holds is not that object.
  const std::string longA = Sized("Global\\", MAX_PATH, 'j');
  const std::string longB = Sized("Global\\", MAX_PATH, 'k');
  HANDLE hb = CreateEventA(nullptr, TRUE, FALSE, longB.c_str());
  ASSERT_NE(hb, nullptr);
  char pathA[4096], pathB[4096];
  ASSERT_GT(VyrWin32NamedObjectPath(longA.c_str(), pathA, sizeof pathA), 0u);
  ASSERT_GT(VyrWin32NamedObjectPath(longB.c_str(), pathB, sizeof pathB), 0u);
  ASSERT_EQ(rename(pathB, pathA), 0);
  EXPECT_FALSE(VyrWin32NamedObjectExists(longA.c_str()));
  CloseHandle(hb);
  // Names that name no object.
  SetLastError(0);
  EXPECT_FALSE(VyrWin32NamedObjectExists("Global\\"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_FALSE(VyrWin32NamedObjectExists(""));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(EventTest, AnOpenRacingTheLastCloseGetsTheLiveObjectOrNone) {
  // One thread makes and ends the object over and over; others open it. An open that succeeds
  // must hold the object the name names while the handle is open: a state set through it is
  // what a second open of the name sees, never a file already on its way out.
  const char* name = "Global\\churn";
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done.load()) {
      HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name);
      if (h != nullptr) CloseHandle(h);
    }
  });
  std::atomic<int> opened{0}, stale{0}, wrong{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 3; ++t)
    openers.emplace_back([&] {
      // Until some opens succeeded (a loaded machine may starve the churning thread).
      for (int i = 0; i < 1500 || (opened.load() == 0 && i < 100000); ++i) {
        HANDLE h = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
        if (h == nullptr) {
          if (GetLastError() != ERROR_FILE_NOT_FOUND) ++wrong;
          continue;
        }
        ++opened;
        HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, name);
        // Manual reset and never reset: set through one handle, seen through the other. A new
        // object starts unset.
        if (!SetEvent(h) || again == nullptr || WaitForSingleObject(again, 0) != WAIT_OBJECT_0)
          ++stale;
        if (again != nullptr) CloseHandle(again);
        CloseHandle(h);
      }
    });
  for (auto& t : openers) t.join();
  done = true;
  churn.join();
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // A removal's file moved aside never stays behind.
  for (const std::string& f : ObjectFiles()) EXPECT_EQ(f.rfind(".removing", 0), std::string::npos);
}

}  // namespace
