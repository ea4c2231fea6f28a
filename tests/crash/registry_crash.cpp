// registry_crash: the registry's workload and checker for the crash harness.
//
//   registry_crash workload MODEL   runs registry calls on VYRWIN32_ROOT; after each call that
//                                   succeeded it appends a hash of the whole tree of
//                                   HKEY_LOCAL_MACHINE to MODEL (line N) and marks "commit N"
//                                   in the log; after a call that
//                                   promises durability (RegFlushKey, CommitTransaction) it
//                                   marks "durable N".
//   registry_crash check MODEL      opens the store in $CRASH_STATE and exits 0 when its tree's
//                                   hash is one of MODEL's lines N with D <= N <= C + 1, D the
//                                   last "durable" mark and C the last "commit" mark in
//                                   $CRASH_MARKS: a prefix of the committed calls that holds
//                                   everything made durable.
#include <dlfcn.h>
#include <stdlib.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

void Mark(const std::string& text) {
  using MarkFn = void (*)(const char*);
  static MarkFn mark = reinterpret_cast<MarkFn>(dlsym(RTLD_DEFAULT, "crash_recorder_mark"));
  if (mark != nullptr) mark(text.c_str());
}

std::string Hex(const std::string& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Appends key's values and subkeys (recursively) to out; false on any error.
bool DumpKey(HKEY key, const std::string& path, std::string* out) {
  for (DWORD i = 0;; ++i) {
    char name[16384];
    DWORD len = sizeof name, type = 0, cb = 0;
    LSTATUS st = RegEnumValueA(key, i, name, &len, nullptr, &type, nullptr, &cb);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return false;
    std::string data(cb, '\0');
    len = sizeof name;
    st = RegEnumValueA(key, i, name, &len, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                       &cb);
    if (st != ERROR_SUCCESS) return false;
    data.resize(cb);
    *out += path + "\t" + name + "\t" + std::to_string(type) + "\t" + Hex(data) + "\n";
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD len = sizeof name;
    LSTATUS st = RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return false;
    std::string sub = path + "\\" + name;
    *out += sub + "\n";
    HKEY child = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) return false;
    bool ok = DumpKey(child, sub, out);
    RegCloseKey(child);
    if (!ok) return false;
  }
  return true;
}

// A hash of the whole tree (FNV-1a), as text; empty when the tree cannot be read.
std::string TreeHash() {
  std::string tree;
  if (!DumpKey(HKEY_LOCAL_MACHINE, "HKLM", &tree)) return std::string();
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : tree) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return std::to_string(h);
}

LSTATUS SetBytes(HKEY key, const std::string& name, DWORD type, const std::string& data) {
  return RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
}

int Workload(const std::string& model_path) {
  std::ofstream model(model_path, std::ios::binary | std::ios::trunc);
  int committed = 0;
  auto commit = [&]() -> bool {
    std::string hash = TreeHash();
    if (hash.empty()) return false;
    ++committed;
    model << hash << "\n";
    model.flush();
    Mark("commit " + std::to_string(committed));
    return true;
  };
  std::string hash = TreeHash();
  if (hash.empty()) return 10;
  model << hash << "\n";
  HKEY root = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\W", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &root, nullptr) != ERROR_SUCCESS ||
      !commit())
    return 11;
  for (int i = 0; i < 60; ++i) {
    const std::string k = "K" + std::to_string(i % 9);
    HKEY key = nullptr;
    if (RegCreateKeyExA(root, (k + "\\Sub" + std::to_string(i % 4)).c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS ||
        !commit())
      return 12;
    DWORD v = static_cast<DWORD>(i * 7919);
    if (SetBytes(key, "Count", REG_DWORD, std::string(reinterpret_cast<char*>(&v), 4)) != 0 ||
        !commit())
      return 13;
    // Values of several pages, so commits write many pages at once.
    std::string big(3000 + (i % 5) * 2500, static_cast<char>('a' + i % 26));
    if (SetBytes(key, "Big" + std::to_string(i % 3), REG_BINARY, big) != 0 || !commit()) return 14;
    if (i % 4 == 3) {
      LSTATUS st = RegDeleteValueA(key, "Big0");
      if (st == ERROR_SUCCESS && !commit()) return 15;
    }
    RegCloseKey(key);
    if (i % 6 == 5) {
      LSTATUS st = RegDeleteKeyA(root, (k + "\\Sub" + std::to_string((i + 1) % 4)).c_str());
      if (st == ERROR_SUCCESS && !commit()) return 16;
    }
    if (i % 10 == 9) {
      HANDLE txn = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
      HKEY t = nullptr;
      if (RegCreateKeyTransactedA(root, ("T" + std::to_string(i)).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &t, nullptr, txn, nullptr) != 0)
        return 17;
      for (int j = 0; j < 4; ++j)
        if (SetBytes(t, "V" + std::to_string(j), REG_BINARY, std::string(2000, 'x')) != 0)
          return 18;
      if (!CommitTransaction(txn) || !commit()) return 19;
      Mark("durable " + std::to_string(committed));
      RegCloseKey(t);
      CloseHandle(txn);
    }
    if (i % 15 == 14) {
      if (RegFlushKey(root) != ERROR_SUCCESS) return 20;
      Mark("durable " + std::to_string(committed));
    }
  }
  RegCloseKey(root);
  return 0;
}

int Check(const std::string& model_path) {
  const char* state = getenv("CRASH_STATE");
  const char* marks_path = getenv("CRASH_MARKS");
  if (state == nullptr || marks_path == nullptr) return 2;
  setenv("VYRWIN32_ROOT", state, 1);
  int durable = 0, last_commit = 0;
  std::ifstream marks(marks_path);
  for (std::string line; std::getline(marks, line);) {
    if (line.rfind("commit ", 0) == 0) last_commit = std::stoi(line.substr(7));
    if (line.rfind("durable ", 0) == 0) durable = std::stoi(line.substr(8));
  }
  const std::string hash = TreeHash();
  if (hash.empty()) {
    fprintf(stderr, "registry_crash: the store cannot be read\n");
    return 3;
  }
  std::ifstream model(model_path);
  std::vector<std::string> hashes;
  for (std::string line; std::getline(model, line);) hashes.push_back(line);
  for (int n = durable; n <= last_commit + 1 && n < static_cast<int>(hashes.size()); ++n)
    if (hashes[n] == hash) return 0;
  fprintf(stderr, "registry_crash: the tree is none of the states %d..%d\n", durable,
          last_commit + 1);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "workload") return Workload(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "check") return Check(argv[2]);
  fprintf(stderr, "usage: registry_crash workload|check MODEL\n");
  return 2;
}
