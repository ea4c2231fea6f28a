// Registry loops against their floor: the same reads and writes done directly on LMDB, with
// keys laid out the same way (parent id + name), in an environment of the same settings
// (MDB_NOMETASYNC: one data sync per commit, the registry's crash-safe mode). The floor's
// MDB_NOSYNC write shows what the sync costs per write; that mode can corrupt a store on a
// system crash (see tests/crash/).
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Times registry calls and, beside them, the least LMDB work that gives the same result. main
// makes a fresh folder, fills a registry and two LMDB environments in it, and only then runs the
// benchmarks, which count on those keys being there. The LMDB loops don't search for their
// parents: they use the fixed ids that SetUpFloor gave out (1 to 8 for the deep path, 100 and 200
// for the two wide keys), so a change to the ids there must be made in the loops too.
const char* const kLevels[7] = {"Software", "OrvekSoft",       "Quillmar.40", "17.0",
                                "Group1",   "RegisteredTasks", "TSK_Server"};
// Both stores are filled with this many subkeys, and each enumeration loop checks its count
// against it. Four digits cover 0000 to 1023, so the names sort in index order.
constexpr int kSubkeys = 1024;
// A group's registered tasks, each with the values a status read takes.
constexpr char kGroupPath[] = "Software\\Group\\RegisteredTasks";

std::string g_root;

// --- the registry side -------------------------------------------------------------------

std::string DeepPath() {
  std::string path;
  for (const char* level : kLevels) {
    // The separator goes only between levels: seven names, six backslashes and none in front, as a
    // subkey path must not start with one.
    if (!path.empty()) path += '\\';
    path += level;
  }
  return path;
}

// Builds three trees: the deep path with two values, a wide key with empty subkeys, and a wide key
// whose subkeys hold two values each. RegCreateKeyExA makes the missing levels in between, so each
// tree needs just one call for its parent.
void SetUpRegistry() {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, DeepPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                  &key, nullptr);
  // The size of a REG_SZ counts the final null: 17 characters and 1 make 18.
  RegSetValueExA(key, "\\EXE", 0, REG_SZ, reinterpret_cast<const BYTE*>("C:\\app\\server.exe"), 18);
  DWORD v = 7;
  RegSetValueExA(key, "StartupOrder", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
  RegCloseKey(key);
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Many", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                  &key, nullptr);
  for (int i = 0; i < kSubkeys; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Task%04d", i);
    HKEY sub = nullptr;
    RegCreateKeyExA(key, name, 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
    RegCloseKey(sub);
  }
  RegCloseKey(key);
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGroupPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  for (int i = 0; i < kSubkeys; ++i) {
    char name[32];
    snprintf(name, sizeof name, "TSK_%04d", i);
    HKEY sub = nullptr;
    RegCreateKeyExA(key, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
    RegSetValueExA(sub, "\\EXE", 0, REG_SZ, reinterpret_cast<const BYTE*>("C:\\app\\server.exe"),
                   18);
    DWORD v = static_cast<DWORD>(i);
    RegSetValueExA(sub, "StartupOrder", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    RegCloseKey(sub);
  }
  RegCloseKey(key);
}

void BM_Registry_OpenSevenLevelsQueryClose(benchmark::State& state) {
  // Built before the loop, so that joining the path isn't timed.
  const std::string path = DeepPath();
  for (auto _ : state) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      state.SkipWithError("open");
    char buf[64];
    DWORD cb = sizeof buf, type = 0;
    if (RegQueryValueExA(key, "\\EXE", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb) != 0)
      state.SkipWithError("query");
    benchmark::DoNotOptimize(buf[0]);
    RegCloseKey(key);
  }
}

void BM_Registry_QueryOnOpenHandle(benchmark::State& state) {
  HKEY key = nullptr;
  // Opened once outside the loop: only the query is measured, where the benchmark above also pays
  // for open and close.
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, DeepPath().c_str(), 0, KEY_READ, &key);
  for (auto _ : state) {
    DWORD v = 0, cb = sizeof v, type = 0;
    if (RegQueryValueExA(key, "StartupOrder", nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb) !=
        0)
      state.SkipWithError("query");
    benchmark::DoNotOptimize(v);
  }
  RegCloseKey(key);
}

void BM_Registry_SetDword(benchmark::State& state) {
  HKEY key = nullptr;
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, DeepPath().c_str(), 0, KEY_ALL_ACCESS, &key);
  DWORD v = 0;
  for (auto _ : state) {
    // A new number each round, so a write never stores the data that is already there.
    ++v;
    if (RegSetValueExA(key, "Counter", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != 0)
      state.SkipWithError("set");
  }
  RegCloseKey(key);
}

// A launch's entry: a volatile key below a durable one with two values, written one call at a
// time (Arg 0) or in one registry transaction (Arg 1), then deleted again.
void BM_Registry_VolatileEntry(benchmark::State& state) {
  const bool transacted = state.range(0) != 0;
  HKEY parent = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Running", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                  &parent, nullptr);
  DWORD pid = 0;
  for (auto _ : state) {
    ++pid;
    // CreateTransaction reports failure as INVALID_HANDLE_VALUE, not as null, which is why the
    // checks below compare with that value. Null here just means that no transaction was asked
    // for.
    HANDLE txn = transacted ? CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr) : nullptr;
    HKEY key = nullptr;
    LSTATUS st =
        transacted ? RegCreateKeyTransactedA(parent, "TSK_Server", 0, nullptr, REG_OPTION_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr, txn, nullptr)
                   : RegCreateKeyExA(parent, "TSK_Server", 0, nullptr, REG_OPTION_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (st == ERROR_SUCCESS) {
      RegSetValueExA(key, "\\EXE", 0, REG_SZ, reinterpret_cast<const BYTE*>("C:\\app\\server.exe"),
                     18);
      RegSetValueExA(key, "ProcessId", 0, REG_DWORD, reinterpret_cast<BYTE*>(&pid), 4);
      RegCloseKey(key);
    }
    // The commit has to come before the delete below, which is outside the transaction and would
    // not find the key until then. A failed commit is turned into an error status, so that one
    // check covers both ways of writing.
    if (transacted && (txn == INVALID_HANDLE_VALUE || !CommitTransaction(txn)))
      st = ERROR_GEN_FAILURE;
    if (transacted && txn != INVALID_HANDLE_VALUE) CloseHandle(txn);
    // The delete is part of the timed round. It also lets the next round create the key again
    // rather than open one that was left over.
    if (st != ERROR_SUCCESS || RegDeleteKeyA(parent, "TSK_Server") != ERROR_SUCCESS)
      state.SkipWithError("entry");
  }
  RegCloseKey(parent);
}

void BM_Registry_Enumerate1024ByIndex(benchmark::State& state) {
  HKEY key = nullptr;
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Many", 0, KEY_READ, &key);
  for (auto _ : state) {
    // Declared outside the loop because the index at which the enumeration stops is the count that
    // is checked afterwards.
    DWORD i = 0;
    for (;; ++i) {
      char name[256];
      // Set again for each call, since RegEnumKeyExA overwrites it with the length of the name.
      // After "Task0000" it would be 8, too small for the next name's 8 characters and its null.
      DWORD len = sizeof name;
      if (RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      benchmark::DoNotOptimize(name[0]);
    }
    // Any error ends the loop above, not only the end of the list; the count tells a full pass
    // from one that broke off early.
    if (i != kSubkeys) state.SkipWithError("count");
  }
  RegCloseKey(key);
}

// A status read of a group: each task by index, opened, two values read, closed.
void BM_Registry_ReadGroupOf1024Tasks(benchmark::State& state) {
  // The group's handle stays open across all rounds. A round makes five calls a task (enumerate,
  // open, two queries, close) and one last enumeration that finds no more: 5 x 1024 + 1 = 5121.
  HKEY group = nullptr;
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGroupPath, 0, KEY_READ, &group);
  for (auto _ : state) {
    DWORD i = 0;
    for (;; ++i) {
      char name[256];
      DWORD len = sizeof name;
      if (RegEnumKeyExA(group, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      HKEY task = nullptr;
      if (RegOpenKeyExA(group, name, 0, KEY_READ, &task) != ERROR_SUCCESS)
        state.SkipWithError("open");
      char exe[64];
      DWORD cb = sizeof exe, order = 0, cbo = sizeof order;
      if (RegQueryValueExA(task, "\\EXE", nullptr, nullptr, reinterpret_cast<BYTE*>(exe), &cb) !=
              0 ||
          RegQueryValueExA(task, "StartupOrder", nullptr, nullptr, reinterpret_cast<BYTE*>(&order),
                           &cbo) != 0)
        state.SkipWithError("query");
      benchmark::DoNotOptimize(exe[0] + order);
      RegCloseKey(task);
    }
    if (i != kSubkeys) state.SkipWithError("count");
  }
  RegCloseKey(group);
}

// --- the floor: plain LMDB ---------------------------------------------------------------

MDB_env* g_env = nullptr;
// Opened in SetUpFloor's transaction; once that has committed, later transactions of the same
// environment can use the handles.
MDB_dbi g_keys, g_values;
MDB_env* g_nosync_env = nullptr;
MDB_dbi g_nosync_values;

// Builds an LMDB key: the parent's id as 8 bytes, highest byte first, then the name in upper case.
// LMDB compares keys byte by byte, so this byte order sorts them by parent number and keeps the
// children of one parent side by side, which StepAfter relies on. Loc(200, "a") is seven zero
// bytes, 0xC8 and 'A'. Upper case makes names that differ only in case the same key.
std::string Loc(uint64_t parent, const std::string& name) {
  std::string loc(8, '\0');
  for (int i = 7; i >= 0; --i, parent >>= 8) loc[i] = static_cast<char>(parent & 0xff);
  for (char c : name) loc += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return loc;
}

// The bare prefix sorts before every named child of that id, so a cursor search from it lands on
// the first child.
std::string Id(uint64_t id) { return Loc(id, ""); }

// mdb_put copies both buffers into the store, so temporaries may be passed. With flags 0 an
// existing key gets the new value, which the counter loops need from their second round on.
void Put(MDB_txn* txn, MDB_dbi dbi, const std::string& k, const std::string& v) {
  MDB_val kv{k.size(), const_cast<char*>(k.data())}, vv{v.size(), const_cast<char*>(v.data())};
  mdb_put(txn, dbi, &kv, &vv, 0);
}

// A key record of the same size as the registry's: id, flags, times, generations, name.
std::string Record(uint64_t id, const std::string& name) {
  std::string rec(40, '\0');
  // The id is stored in the machine's own byte order, unlike in Loc: it is only copied back out,
  // never compared as a key.
  memcpy(rec.data(), &id, 8);
  return rec + name;
}

void SetUpFloor() {
  std::string dir = g_root + "/floor";
  std::filesystem::create_directories(dir);
  mdb_env_create(&g_env);
  // The number of named databases must be set before the environment is opened, or "keys" and
  // "values" could not be opened by name.
  mdb_env_set_maxdbs(g_env, 8);
  // The map size is the upper limit of the store: 64 << 20 is 67,108,864 bytes.
  mdb_env_set_mapsize(g_env, size_t{64} << 20);
  mdb_env_open(g_env, dir.c_str(), MDB_NOMETASYNC, 0644);
  MDB_txn* txn;
  mdb_txn_begin(g_env, nullptr, 0, &txn);
  mdb_dbi_open(txn, "keys", MDB_CREATE, &g_keys);
  mdb_dbi_open(txn, "values", MDB_CREATE, &g_values);
  uint64_t id = 1;
  for (const char* level : kLevels) {
    // Each level is filed under its parent's id and carries the next one: "Software" is under 1
    // with id 2, and "TSK_Server" is under 7 with id 8. The loop leaves id at 8, so the values
    // below belong to TSK_Server, and the benchmarks look them up with Loc(8, ...).
    Put(txn, g_keys, Loc(id, level), Record(id + 1, level));
    ++id;
  }
  Put(txn, g_values, Loc(id, "\\EXE"), std::string(16, 'x') + "C:\\app\\server.exe");
  // 16 bytes of header and 4 of data, so the number starts at offset 16, where BM_Floor_QueryValue
  // reads it.
  Put(txn, g_values, Loc(id, "StartupOrder"), std::string(20, '\0'));
  for (int i = 0; i < kSubkeys; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Task%04d", i);
    Put(txn, g_keys, Loc(100, name), Record(1000 + i, name));
  }
  for (int i = 0; i < kSubkeys; ++i) {
    char name[32];
    snprintf(name, sizeof name, "TSK_%04d", i);
    // Tasks get the ids 5000 to 6023, clear of the parents 1 to 8, 100 and 200 and of the ids 1000
    // to 2023 above, so no two keys share their values.
    const uint64_t task = 5000 + i;
    Put(txn, g_keys, Loc(200, name), Record(task, name));
    Put(txn, g_values, Loc(task, "\\EXE"), std::string(16, 'x') + "C:\\app\\server.exe");
    Put(txn, g_values, Loc(task, "StartupOrder"), std::string(20, '\0'));
  }
  mdb_txn_commit(txn);

  // The sync mode belongs to an environment, so the write without sync needs a second one in a
  // folder of its own.
  std::string nosync = g_root + "/floor-nosync";
  std::filesystem::create_directories(nosync);
  mdb_env_create(&g_nosync_env);
  mdb_env_set_maxdbs(g_nosync_env, 8);
  mdb_env_set_mapsize(g_nosync_env, size_t{64} << 20);
  mdb_env_open(g_nosync_env, nosync.c_str(), MDB_NOSYNC, 0644);
  mdb_txn_begin(g_nosync_env, nullptr, 0, &txn);
  mdb_dbi_open(txn, "values", MDB_CREATE, &g_nosync_values);
  mdb_txn_commit(txn);
}

void BM_Floor_SevenLookupsAndValue(benchmark::State& state) {
  std::vector<std::string> locs;
  // The same parent ids as in SetUpFloor, 1 for "Software" up to 7 for "TSK_Server". All keys are
  // made before the loop, so the timing holds lookups only.
  for (int i = 0; i < 7; ++i) locs.push_back(Loc(i + 1, kLevels[i]));
  const std::string value = Loc(8, "\\EXE");
  for (auto _ : state) {
    MDB_txn* txn;
    mdb_txn_begin(g_env, nullptr, MDB_RDONLY, &txn);
    MDB_val k, d;
    for (const std::string& loc : locs) {
      k = {loc.size(), const_cast<char*>(loc.data())};
      if (mdb_get(txn, g_keys, &k, &d) != 0) state.SkipWithError("get");
    }
    k = {value.size(), const_cast<char*>(value.data())};
    if (mdb_get(txn, g_values, &k, &d) != 0) state.SkipWithError("value");
    char buf[64];
    // mdb_get returns a pointer into the map that is good only until the transaction ends, so the
    // copy is made before the abort. Here it takes 16 + 17 = 33 bytes; the limit guards the
    // 64-byte buffer.
    memcpy(buf, d.mv_data, std::min<size_t>(d.mv_size, sizeof buf));
    benchmark::DoNotOptimize(buf[0]);
    mdb_txn_abort(txn);
  }
}

void BM_Floor_QueryValue(benchmark::State& state) {
  const std::string value = Loc(8, "StartupOrder");
  for (auto _ : state) {
    MDB_txn* txn;
    mdb_txn_begin(g_env, nullptr, MDB_RDONLY, &txn);
    MDB_val k{value.size(), const_cast<char*>(value.data())}, d;
    if (mdb_get(txn, g_values, &k, &d) != 0) state.SkipWithError("value");
    DWORD v;
    // Skips the 16 header bytes and copies, since LMDB promises no alignment for the data.
    memcpy(&v, static_cast<char*>(d.mv_data) + 16, 4);
    benchmark::DoNotOptimize(v);
    mdb_txn_abort(txn);
  }
}

void BM_Floor_PutDword(benchmark::State& state) {
  const std::string value = Loc(8, "Counter");
  uint32_t v = 0;
  for (auto _ : state) {
    ++v;
    MDB_txn* txn;
    mdb_txn_begin(g_env, nullptr, 0, &txn);
    // The record is 8 zero bytes, the 7 letters of the name and the 4-byte number: 19 bytes, the
    // same in both write loops so that their figures can be compared.
    std::string data(8, '\0');
    data += "Counter";
    data.append(reinterpret_cast<char*>(&v), 4);
    Put(txn, g_values, value, data);
    if (mdb_txn_commit(txn) != 0) state.SkipWithError("commit");
  }
}

// The same write without any sync: the cost of MDB_NOSYNC, which is not crash-safe.
void BM_Floor_PutDwordNoSync(benchmark::State& state) {
  const std::string value = Loc(8, "Counter");
  uint32_t v = 0;
  for (auto _ : state) {
    ++v;
    MDB_txn* txn;
    mdb_txn_begin(g_nosync_env, nullptr, 0, &txn);
    std::string data(8, '\0');
    data += "Counter";
    data.append(reinterpret_cast<char*>(&v), 4);
    Put(txn, g_nosync_values, value, data);
    if (mdb_txn_commit(txn) != 0) state.SkipWithError("commit");
  }
}

// The n-th subkey below prefix, found from the (n-1)-th at *at with one cursor step: false past
// the last.
bool StepAfter(MDB_txn* txn, const std::string& prefix, int n, std::string* at) {
  MDB_cursor* cur;
  mdb_cursor_open(txn, g_keys, &cur);
  MDB_val k{at->size(), at->data()}, d;
  // Finds the first key at or after *at. For n = 0 that is the first child itself; later it is the
  // child found last time, so one more step is needed.
  int rc = mdb_cursor_get(cur, &k, &d, MDB_SET_RANGE);
  if (rc == 0 && n > 0) rc = mdb_cursor_get(cur, &k, &d, MDB_NEXT);
  // The list ends in two ways: after the last child of 100 comes a child of 200, whose prefix
  // differs, and after the last child of 200 there is no key at all. The result code and the size
  // are tested first, as the comparison reads 8 bytes of the key.
  const bool ok = rc == 0 && k.mv_size >= 8 && memcmp(k.mv_data, prefix.data(), 8) == 0;
  // Copied because the key lies in the map, and the caller ends its transaction before the next
  // step.
  if (ok) at->assign(static_cast<char*>(k.mv_data), k.mv_size);
  mdb_cursor_close(cur);
  return ok;
}

// One read transaction and one cursor step per index, as each enumeration call needs at least.
void BM_Floor_Enumerate1024ByIndex(benchmark::State& state) {
  const std::string prefix = Id(100);
  for (auto _ : state) {
    // Carries the position from one transaction to the next. A round takes 1025 of them: 1024 that
    // find a child and one that finds the end.
    std::string at = prefix;
    int n = 0;
    for (;; ++n) {
      MDB_txn* txn;
      mdb_txn_begin(g_env, nullptr, MDB_RDONLY, &txn);
      const bool ok = StepAfter(txn, prefix, n, &at);
      mdb_txn_abort(txn);
      if (!ok) break;
    }
    if (n != kSubkeys) state.SkipWithError("count");
  }
}

// Reads a task's record and its two values at `at`: in txn, or with a read transaction of its
// own for each read when txn is null.
void ReadTask(benchmark::State& state, MDB_txn* txn, const std::string& at) {
  auto get = [&](MDB_dbi dbi, const std::string& key, MDB_val* out) {
    MDB_txn* own = nullptr;
    if (txn == nullptr) mdb_txn_begin(g_env, nullptr, MDB_RDONLY, &own);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    if (mdb_get(txn != nullptr ? txn : own, dbi, &k, out) != 0) state.SkipWithError("get");
    benchmark::DoNotOptimize(out->mv_data);
    if (own != nullptr) mdb_txn_abort(own);
  };
  MDB_val rd, vd;
  get(g_keys, at, &rd);
  uint64_t id = 0;
  memcpy(&id, rd.mv_data, 8);
  get(g_values, Loc(id, "\\EXE"), &vd);
  get(g_values, Loc(id, "StartupOrder"), &vd);
}

// Per task: the cursor step to it, its record and its two values; in one read transaction
// (argument 0), or with one per registry call (argument 1: the step, then each read), as the
// registry's calls are each a transaction of their own.
void BM_Floor_ReadGroupOf1024Tasks(benchmark::State& state) {
  const bool per_call = state.range(0) != 0;
  const std::string prefix = Id(200);
  for (auto _ : state) {
    std::string at = prefix;
    int n = 0;
    for (;; ++n) {
      MDB_txn* txn;
      mdb_txn_begin(g_env, nullptr, MDB_RDONLY, &txn);
      const bool ok = StepAfter(txn, prefix, n, &at);
      // Runs before the abort, because it reads through this transaction.
      if (ok && !per_call) ReadTask(state, txn, at);
      mdb_txn_abort(txn);
      if (!ok) break;
      // Must stay after the abort: by default LMDB lets a thread hold only one read transaction at
      // a time, and ReadTask begins its own here. That makes four a task, 4 x 1024 + 1 = 4097 a
      // round, against 1025 with argument 0.
      if (per_call) ReadTask(state, nullptr, at);
    }
    if (n != kSubkeys) state.SkipWithError("count");
  }
}

}  // namespace

// Benchmarks run in the order they are registered, so each registry figure is printed next to its
// floor.
BENCHMARK(BM_Registry_OpenSevenLevelsQueryClose);
BENCHMARK(BM_Floor_SevenLookupsAndValue);
BENCHMARK(BM_Registry_QueryOnOpenHandle);
BENCHMARK(BM_Floor_QueryValue);
BENCHMARK(BM_Registry_SetDword);
BENCHMARK(BM_Floor_PutDword);
BENCHMARK(BM_Floor_PutDwordNoSync);
// The argument arrives as state.range(0), so each Arg gives a separate line in the report.
BENCHMARK(BM_Registry_VolatileEntry)->Arg(0)->Arg(1);
BENCHMARK(BM_Registry_Enumerate1024ByIndex);
BENCHMARK(BM_Floor_Enumerate1024ByIndex);
BENCHMARK(BM_Registry_ReadGroupOf1024Tasks);
BENCHMARK(BM_Floor_ReadGroupOf1024Tasks)->Arg(0)->Arg(1);

int main(int argc, char** argv) {
  // On the disk that /var/tmp is on (a tmpfs would make syncs free and the write figures
  // meaningless); VYR_BENCH_DIR picks another folder.
  const char* base = getenv("VYR_BENCH_DIR");
  std::string pattern = std::string(base != nullptr ? base : "/var/tmp") + "/vyrbench.XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  g_root = pattern;
  // Set before the first registry call, which SetUpRegistry makes.
  setenv("VYRWIN32_ROOT", g_root.c_str(), 1);
  SetUpRegistry();
  SetUpFloor();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The overload with an error code doesn't throw, so a folder that can't be removed doesn't fail
  // a finished run.
  std::filesystem::remove_all(g_root, ec);
  return 0;
}
