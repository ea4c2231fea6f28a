// vyrreg's all-or-nothing promises, against real processes: killed imports, a refused import
// beside an accepted one, exports while other processes change the tree, a failing add.
#include <signal.h>
#include <time.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "vyrreg_fixture.h"

namespace {

using namespace std::string_literals;
using vyrtest::Vyrreg;
using Result = vyrtest::VyrregResult;

// Runs the tool as separate processes and compares dumps of the registry before and after, to
// check that an import or add takes effect as a whole or not at all. The tests build .reg texts
// whose values carry a mark (a running number, a word or a generation letter), so that a mixture
// of two states shows in the dump or the export. Processes that overlap are started with
// StartQuiet and collected with Wait, their output kept per tag in the scratch folder.
class VyrregTransaction : public Vyrreg {
 protected:
  std::string Null() { return m.scratch() + "/null"; }
  pid_t StartQuiet(const std::vector<std::string>& args, const std::string& tag) {
    return Start(args, Null(), m.scratch() + "/" + tag + ".out", m.scratch() + "/" + tag + ".err");
  }
};

// Under the sanitizers every registry call costs some milliseconds: a smaller import is still
// killed at every point of its run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLargeImportKeys = 150;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr int kLargeImportKeys = 150;
#else
constexpr int kLargeImportKeys = 3000;
#endif
#else
constexpr int kLargeImportKeys = 3000;
#endif

// count keys of five values each, in groups of a hundred, with text set to what.
std::string ManyKeys(int count, const std::string& what) {
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  // k / 100 picks the group and k * 5 + v numbers the data through the whole file: key 250 is
  // G2\K250 and its Value3 holds what followed by 1253. No two values share their data, so a lost
  // or misplaced one changes the dump.
  for (int k = 0; k < count; ++k) {
    text += "[HKEY_LOCAL_MACHINE\\Software\\Big\\G" + std::to_string(k / 100) + "\\K" +
            std::to_string(k) + "]\r\n";
    for (int v = 0; v < 5; ++v)
      text += "\"Value" + std::to_string(v) + "\"=\"" + what + std::to_string(k * 5 + v) + "\"\r\n";
  }
  return text;
}

// One undisturbed import gives both the time to spread the kills over and the dump that counts as
// complete. Each later run starts without the Big tree, kills the import after a random delay, and
// accepts just two outcomes: no tree, or that same dump.
TEST_F(VyrregTransaction, AnImportKilledAnywhereLeavesNoneOrAllOfIt) {
  const std::string file = File("big.reg", ManyKeys(kLargeImportKeys, "data "));
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Run({"import", file}).status, 0);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string all = Dump(HKEY_LOCAL_MACHINE, "Software\\Big");
  ASSERT_EQ(Run({"delete", "HKLM\\Software\\Big", "--tree"}).status, 0);
  // A quarter more than the measured time, so that some delays can fall after the import has
  // finished: 200 ms measured gives delays from 0 to 250,001 microseconds. The added 1 keeps the
  // range from being empty.
  const long long span_us =
      std::chrono::duration_cast<std::chrono::microseconds>(took).count() * 5 / 4 + 1;

  std::mt19937 random(12345);
  int none = 0, whole = 0;
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    pid_t pid = StartQuiet({"import", file}, "killed");
    const long long at = std::uniform_int_distribution<long long>(0, span_us)(random);
    // nanosleep takes seconds and the rest in nanoseconds: 1,250,000 microseconds become 1 s and
    // 250,000,000 ns.
    struct timespec pause = {static_cast<time_t>(at / 1000000),
                             static_cast<long>(at % 1000000) * 1000};
    nanosleep(&pause, nullptr);
    // An import that has already ended keeps its pid until Wait collects it, so a late kill cannot
    // hit another process.
    kill(pid, SIGKILL);
    Wait(pid);
    const std::string now = Dump(HKEY_LOCAL_MACHINE, "Software\\Big");
    if (now == "<missing>") {
      ++none;
    } else {
      // Compared with == inside ASSERT_TRUE so that a failure reports two sizes instead of
      // printing both dumps in full.
      ASSERT_TRUE(now == all) << "a killed import left part of itself: " << now.size() << " of "
                              << all.size() << " bytes";
      ++whole;
      // Without this delete the next run would find the tree already complete and count as whole,
      // however early its import was killed.
      ASSERT_EQ(Run({"delete", "HKLM\\Software\\Big", "--tree"}).status, 0);
    }
  }
  // The split depends on timing, so it is recorded and not asserted.
  RecordProperty("none", none);
  RecordProperty("whole", whole);
  // The store is whole afterwards: the same import still goes in.
  ASSERT_EQ(Run({"import", file}).status, 0);
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software\\Big"), all);
}

TEST_F(VyrregTransaction, ARefusedImportBesideAnAcceptedOneChangesNothingOfIt) {
  // Software is added first and without --volatile, so that the volatile request below concerns
  // Vol alone and Shared and Made can be durable keys.
  ASSERT_EQ(Run({"add", "HKLM\\Software"}).status, 0);
  ASSERT_EQ(Run({"add", "HKLM\\Software\\Vol", "--volatile"}).status, 0);
  auto values = [](const std::string& what) {
    std::string text;
    for (int v = 0; v < 1000; ++v) text += "\"v" + std::to_string(v) + "\"=\"" + what + "\"\r\n";
    return text;
  };
  const std::string head =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Shared]\r\n";
  const std::string accepted =
      File("accepted.reg", head + values("accepted") + "[HKEY_LOCAL_MACHINE\\Software\\Made]\r\n");
  // Sound as text; its last key cannot be made (a durable key below a volatile one).
  const std::string refused = File("refused.reg", head + values("refused") +
                                                      "[-HKEY_LOCAL_MACHINE\\Software\\Made]\r\n"
                                                      "[HKEY_LOCAL_MACHINE\\Software\\Vol\\Durable]"
                                                      "\r\n");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // In round 0 there is no Shared key yet and the delete gives 1; in later rounds the accepted
    // import of the round before has left one. The result of removing Made is ignored for the same
    // reason.
    ASSERT_EQ(Run({"delete", "HKLM\\Software\\Shared", "--tree"}).status, round == 0 ? 1 : 0);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Made");
    // Either may go first; they overlap for most of their run.
    pid_t a = StartQuiet({"import", round % 2 ? accepted : refused}, "first");
    pid_t b = StartQuiet({"import", round % 2 ? refused : accepted}, "second");
    const int first = Wait(a), second = Wait(b);
    // Odd rounds start the accepted import first, even rounds the refused one, so the same test on
    // round picks the matching status here and the matching .err file below.
    EXPECT_EQ(round % 2 ? first : second, 0);
    EXPECT_EQ(round % 2 ? second : first, 1);
    const std::string refused_err =
        vyrtest::ReadFileText(m.scratch() + (round % 2 ? "/second.err" : "/first.err"));
    EXPECT_NE(refused_err.find("must be volatile"), std::string::npos) << refused_err;
    EXPECT_NE(refused_err.find("nothing was changed"), std::string::npos) << refused_err;
    const std::string now = Dump(HKEY_LOCAL_MACHINE, "Software\\Shared");
    EXPECT_EQ(now.find("refused"), std::string::npos);
    std::string expected = "[Software\\Shared]\n";
    std::vector<std::string> lines;
    for (int v = 0; v < 1000; ++v) lines.push_back("v" + std::to_string(v));
    // Sorted as text, v10 comes before v2; the expected dump lists the values in that order.
    std::sort(lines.begin(), lines.end());
    // Type 1 is REG_SZ, and 9 counts the eight letters of "accepted" and the terminating null. The
    // s suffix keeps the text after the embedded null, which a plain literal would lose on
    // conversion.
    for (const std::string& name : lines) expected += name + " 1 9:accepted\0\n"s;
    EXPECT_TRUE(now == expected) << now.substr(0, 200);
    // The refused file deletes Made before it reaches its bad key. When it runs second, Made is
    // still there only if that deletion was undone too.
    EXPECT_NE(Dump(HKEY_LOCAL_MACHINE, "Software\\Made"), "<missing>");
  }
}

TEST_F(VyrregTransaction, ExportsWhileOthersChangeTheTreeNeverFailNorShowHalfAnImport) {
  // Each generation replaces every value and the whole subtree Sub.
  auto generation = [](char g) {
    // The keys under Sub carry the generation's letter, so Sub is deleted first; otherwise A0 to
    // A19 would stay beside B0 to B19.
    std::string text =
        "REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\Software\\Churn\\Sub]\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Churn]\r\n";
    for (int v = 0; v < 200; ++v) text += "\"v" + std::to_string(v) + "\"=\"" + g + "\"\r\n";
    for (int k = 0; k < 20; ++k)
      text += "[HKEY_LOCAL_MACHINE\\Software\\Churn\\Sub\\" + std::string(1, g) +
              std::to_string(k) + "]\r\n\"w\"=\"" + g + "\"\r\n";
    return text;
  };
  const std::string a = File("a.reg", generation('A')), b = File("b.reg", generation('B'));
  ASSERT_EQ(Run({"import", a}).status, 0);
  const std::string stop = m.scratch() + "/stop";
  pid_t churn = fork();
  if (churn == 0) {
    // Generation A is already in, so the child begins with B and then alternates. It looks for the
    // stop file between imports, hence the last one always runs to its end. It leaves through
    // _exit, which skips the exit handlers and buffered output copied from the test process.
    for (int i = 0; access(stop.c_str(), F_OK) != 0; ++i) {
      if (Wait(StartQuiet({"import", i % 2 ? a : b}, "churn")) != 0) _exit(1);
    }
    _exit(0);
  }
  int seen[2] = {0, 0};
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE("export " + std::to_string(i));
    Result r = Run({"export", "HKLM\\Software\\Churn", "-", "--regedit4"});
    ASSERT_EQ(r.status, 0) << r.err;
    // v0 decides which generation this export shows; everything else in it must then agree.
    const bool is_a = r.out.find("\"v0\"=\"A\"") != std::string::npos;
    const std::string g(1, is_a ? 'A' : 'B'), other(1, is_a ? 'B' : 'A');
    ++seen[is_a ? 0 : 1];
    size_t count = 0;
    for (size_t p = 0; (p = r.out.find("\"=\"" + g + "\"\r\n", p)) != std::string::npos; ++p)
      ++count;
    // 200 values v0 to v199 and one value w in each of the 20 keys under Sub.
    EXPECT_EQ(count, 220u);
    EXPECT_EQ(r.out.find("\"=\"" + other + "\""), std::string::npos);
    EXPECT_EQ(r.out.find("\\Sub\\" + other), std::string::npos);
  }
  vyrtest::WriteFileText(stop, "");
  EXPECT_EQ(Wait(churn), 0) << "every import of the churn went in";
  RecordProperty("generation_a", seen[0]);
  RecordProperty("generation_b", seen[1]);
}

TEST_F(VyrregTransaction, AnAddOrImportThatRunsOutOfRoomLeavesNothing) {
  // Given as environment to the runs that must hit the limit; the last import goes without it.
  const std::vector<std::string> small = {"VYRWIN32_REGISTRY_MAP_LIMIT=65536"};
  ASSERT_EQ(Run({"add", "HKLM\\Software\\First"}, "", small).status, 0);
  const std::string big(120000, '0');  // 60,000 bytes: more than the store holds
  // A and B do not exist yet, so the command has keys to create as well as a value to write. When
  // the value does not fit, those keys must be gone too.
  Result r =
      Run({"add", "HKLM\\Software\\A\\B", "-v", "big", "-t", "REG_BINARY", "-d", big}, "", small);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("value \"big\": the registry store is full"), std::string::npos) << r.err;
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software\\A"), "<missing>");

  std::string text =
      "REGEDIT4\r\n[HKEY_CURRENT_USER\\Software\\Mine]\r\n\"x\"=\"y\"\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\A\\B]\r\n\"big\"=hex:00";
  // With the leading 00 this makes 60,000 bytes, the size that failed above. The file touches
  // HKEY_CURRENT_USER first, so the failure in the other store must also take back Mine.
  for (int i = 1; i < 60000; ++i) text += ",00";
  r = Run({"import", File("full.reg", text + "\r\n")}, "", small);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(":5: cannot write value \"big\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software\\A"), "<missing>");
  EXPECT_EQ(Dump(HKEY_CURRENT_USER, "Software\\Mine"), "<missing>");

  // One file may change both stores: each in a transaction of its own, committed at the end.
  r = Run({"import", File("both.reg",
                          "REGEDIT4\r\n[HKEY_CURRENT_USER\\Software\\Mine]\r\n"
                          "\"x\"=\"y\"\r\n[HKEY_LOCAL_MACHINE\\Software\\A]\r\n")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Dump(HKEY_CURRENT_USER, "Software\\Mine"), "[Software\\Mine]\nx 1 2:y\0\n"s);
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, "Software\\A"), "[Software\\A]\n");
}

}  // namespace
