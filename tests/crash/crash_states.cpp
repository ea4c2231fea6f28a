// crash_states: builds the states a crash may leave of a folder whose writes recorder.c logged,
// and runs a checker on each.
//
//   crash_states --log LOG --work DIR [--max-states N] [--seed S] [--block B]
//                [--lose-unsynced-names] -- CHECKER ARGS...
//
// The model of the file system (as in the ALICE study of crash consistency): a write is cut
// into blocks (B bytes, 4096 by default, aligned to the file) that reach the disk each on its
// own, in any order, until a sync of their file (or a sync of every file) has returned; the
// operations on names and sizes (create, truncate, rename, link, unlink) reach it in program
// order. Syncs are tracked by name: a file written under two names is synced under each.
// With --lose-unsynced-names, a change of names (create, mkdir, rename, link, unlink) in a
// folder below DIR is durable only once that folder has been synced after it: the states also
// include those where every such change not yet synced is lost (what was written to a file
// whose creation is lost goes with it).
// A crash point is a place in the log; at each the states built are: everything written so far;
// only what was synced; each unsynced block lost alone (the blocks after it reordered ahead);
// and random subsets of the unsynced blocks. Crash points are the places after each sync, mark
// and write, and the end, thinned evenly when the states would pass about N (2000 by default).
//
// Each state is built afresh in DIR/state, the marks logged before its crash point are written
// to DIR/marks (one a line), and CHECKER runs with CRASH_STATE=DIR/state and CRASH_MARKS=DIR/marks
// in its environment; exit status 0 means the state is sound. A failed state is kept as
// DIR/failed-N with a description. crash_states exits 0 when every state is sound.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "crash_log.h"
}

namespace fs = std::filesystem;

namespace {

struct Record {
  uint32_t type;
  uint64_t offset;
  std::string name, to;  // to: a rename's new name
  std::string data;
  size_t next_sync = SIZE_MAX;  // for a write: the first sync of its file after it
};

struct Unit {  // one block of one write
  size_t record;
  size_t begin, end;  // within the record's data
};

bool ReadLog(const std::string& path, std::vector<Record>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  crash_record h;
  while (in.read(reinterpret_cast<char*>(&h), sizeof h)) {
    Record r;
    r.type = h.type;
    r.offset = h.offset;
    std::string name(h.name_len, '\0');
    r.data.resize(h.data_len);
    if (!in.read(name.data(), h.name_len) || !in.read(r.data.data(), h.data_len)) return false;
    size_t zero = name.find('\0');
    r.name = name.substr(0, zero);
    if (zero != std::string::npos) r.to = name.substr(zero + 1);
    out->push_back(std::move(r));
  }
  return true;
}

// The folder of a name ("" for one directly in the recorded folder).
std::string ParentOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

bool IsNameChange(uint32_t type) {
  return type == CRASH_CREATE || type == CRASH_MKDIR || type == CRASH_RENAME ||
         type == CRASH_LINK || type == CRASH_UNLINK;
}

// Builds the state a crash after record `crash` leaves: the write units in `applied`, the name
// changes in `names` (all when empty).
void Build(const std::vector<Record>& log, size_t crash, const std::vector<char>& applied,
           const std::vector<char>& names, const std::vector<size_t>& first_unit,
           const std::vector<Unit>& units, const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  auto file = [&](const std::string& name) {
    fs::path p = dir / name;
    fs::create_directories(p.parent_path());
    return p;
  };
  // Files and folders whose making was lost, and so everything done in or to them.
  std::vector<std::string> lost;
  auto is_lost = [&lost](const std::string& name) {
    for (const std::string& l : lost)
      if (name == l || name.rfind(l + "/", 0) == 0) return true;
    return false;
  };
  for (size_t i = 0; i < crash; ++i) {
    const Record& r = log[i];
    if (is_lost(r.name) || (!r.to.empty() && is_lost(r.to))) continue;
    if (!names.empty() && IsNameChange(r.type) && !names[i]) {
      if ((r.type == CRASH_CREATE || r.type == CRASH_MKDIR) && !fs::exists(dir / r.name))
        lost.push_back(r.name);
      continue;
    }
    switch (r.type) {
      case CRASH_MKDIR:
        fs::create_directories(dir / r.name, ec);
        break;
      case CRASH_CREATE: {
        int fd = open(file(r.name).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0) close(fd);
        break;
      }
      case CRASH_TRUNCATE:
        if (truncate(file(r.name).c_str(), static_cast<off_t>(r.offset)) != 0) {
          int fd = open(file(r.name).c_str(), O_WRONLY | O_CREAT, 0644);
          if (fd >= 0) {
            if (ftruncate(fd, static_cast<off_t>(r.offset)) != 0) perror("ftruncate");
            close(fd);
          }
        }
        break;
      case CRASH_RENAME:
        if (!r.name.empty() && !r.to.empty()) fs::rename(dir / r.name, file(r.to), ec);
        break;
      case CRASH_LINK:
        fs::create_hard_link(dir / r.name, file(r.to), ec);
        break;
      case CRASH_UNLINK:
        fs::remove(dir / r.name, ec);
        break;
      case CRASH_WRITE: {
        int fd = open(file(r.name).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) break;
        for (size_t u = first_unit[i]; u < units.size() && units[u].record == i; ++u) {
          if (!applied[u]) continue;
          const Unit& un = units[u];
          if (pwrite(fd, r.data.data() + un.begin, un.end - un.begin,
                     static_cast<off_t>(r.offset + un.begin)) < 0)
            perror("pwrite");
        }
        close(fd);
        break;
      }
      default:
        break;
    }
  }
}

// The first sync of each name change's folder after it (a change directly in the recorded
// folder, whose own syncs are not recorded, counts as durable at once); SIZE_MAX for none.
std::vector<size_t> NameSyncs(const std::vector<Record>& log) {
  std::vector<size_t> name_sync(log.size(), SIZE_MAX);
  for (size_t i = 0; i < log.size(); ++i) {
    if (!IsNameChange(log[i].type)) continue;
    const std::string folder = ParentOf(
        log[i].type == CRASH_RENAME || log[i].type == CRASH_LINK ? log[i].to : log[i].name);
    if (folder.empty()) {
      name_sync[i] = i;
      continue;
    }
    for (size_t j = i + 1; j < log.size(); ++j)
      if (log[j].type == CRASH_SYNC && (log[j].name.empty() || log[j].name == folder)) {
        name_sync[i] = j;
        break;
      }
  }
  return name_sync;
}

// The states where the name changes before crash point p that their folder's sync had not
// made durable are lost: with every write unit, and with only the synced ones.
void AddLostNames(const std::vector<Record>& log, const std::vector<size_t>& name_sync, size_t p,
                  const std::vector<char>& all, const std::vector<size_t>& pending,
                  std::vector<std::vector<char>>* variants,
                  std::vector<std::vector<char>>* variant_names, std::vector<std::string>* names) {
  std::vector<char> kept(log.size(), 1);
  bool any = false;
  for (size_t i = 0; i < p; ++i)
    if (IsNameChange(log[i].type) && name_sync[i] >= p) kept[i] = 0, any = true;
  if (!any) return;
  std::vector<char> synced = all;
  for (size_t u : pending) synced[u] = 0;
  variants->push_back(all);
  variant_names->push_back(kept);
  names->push_back("names not synced by their folder lost");
  variants->push_back(synced);
  variant_names->push_back(kept);
  names->push_back("only what was synced, names too");
}

int RunChecker(const std::vector<std::string>& argv, const fs::path& state, const fs::path& marks) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("CRASH_STATE", state.c_str(), 1);
    setenv("CRASH_MARKS", marks.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string log_path, work;
  size_t max_states = 2000, block = 4096;
  unsigned seed = 1;
  bool lose_names = false;
  std::vector<std::string> checker;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--" && i + 1 < argc) {
      checker.assign(argv + i + 1, argv + argc);
      break;
    }
    if (a == "--lose-unsynced-names") {
      lose_names = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (a == "--log")
      log_path = argv[++i];
    else if (a == "--work")
      work = argv[++i];
    else if (a == "--max-states")
      max_states = std::stoul(argv[++i]);
    else if (a == "--seed")
      seed = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (a == "--block")
      block = std::max<size_t>(512, std::stoul(argv[++i]));
  }
  if (log_path.empty() || work.empty() || checker.empty()) {
    fprintf(stderr,
            "usage: crash_states --log LOG --work DIR [--max-states N] [--seed S] [--block B] "
            "[--lose-unsynced-names] -- CHECKER ARGS...\n");
    return 2;
  }
  std::vector<Record> log;
  if (!ReadLog(log_path, &log)) {
    fprintf(stderr, "crash_states: cannot read %s\n", log_path.c_str());
    return 2;
  }
  // The first sync of each write's file after it.
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].type != CRASH_WRITE) continue;
    for (size_t j = i + 1; j < log.size(); ++j)
      if (log[j].type == CRASH_SYNC && (log[j].name.empty() || log[j].name == log[i].name)) {
        log[i].next_sync = j;
        break;
      }
  }
  const std::vector<size_t> name_sync = NameSyncs(log);
  // Blocks, aligned to the file.
  std::vector<Unit> units;
  std::vector<size_t> first_unit(log.size() + 1, 0);
  for (size_t i = 0; i < log.size(); ++i) {
    first_unit[i] = units.size();
    if (log[i].type != CRASH_WRITE) continue;
    size_t pos = 0, len = log[i].data.size();
    while (pos < len) {
      size_t file_pos = log[i].offset + pos;
      size_t end = std::min(len, pos + (block - file_pos % block));
      units.push_back(Unit{i, pos, end});
      pos = end;
    }
  }
  first_unit[log.size()] = units.size();

  // Crash points: after each sync and mark, and after each write (between a write and the
  // sync that follows it), each list thinned evenly to its share of the states.
  std::vector<size_t> at_sync, at_write;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].type == CRASH_SYNC || log[i].type == CRASH_MARK) at_sync.push_back(i + 1);
    if (log[i].type == CRASH_WRITE) at_write.push_back(i + 1);
  }
  constexpr size_t kPerPoint = 12;
  auto thin = [](std::vector<size_t>* points, size_t keep) {
    if (points->size() <= keep) return;
    std::vector<size_t> kept;
    for (size_t k = 0; k < keep; ++k) kept.push_back((*points)[k * points->size() / keep]);
    points->swap(kept);
  };
  thin(&at_sync, std::max<size_t>(1, max_states / kPerPoint / 2));
  thin(&at_write, std::max<size_t>(1, max_states / kPerPoint / 2));
  std::vector<size_t> points = at_sync;
  points.insert(points.end(), at_write.begin(), at_write.end());
  points.push_back(log.size());
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());

  std::mt19937 rng(seed);
  const fs::path dir(work), state = dir / "state", marks = dir / "marks";
  fs::create_directories(dir);
  size_t states = 0, failed = 0;
  for (size_t p : points) {
    std::vector<size_t> pending;
    for (size_t u = 0; u < first_unit[p]; ++u)
      if (log[units[u].record].next_sync >= p) pending.push_back(u);
    std::vector<std::vector<char>> variants, variant_names;
    std::vector<std::string> names;
    std::vector<char> all(units.size(), 0);
    for (size_t u = 0; u < first_unit[p]; ++u) all[u] = 1;
    variants.push_back(all);
    names.push_back("everything written");
    if (!pending.empty()) {
      std::vector<char> synced = all;
      for (size_t u : pending) synced[u] = 0;
      variants.push_back(synced);
      names.push_back("only what was synced");
      std::vector<size_t> pick = pending;
      std::shuffle(pick.begin(), pick.end(), rng);
      for (size_t k = 0; k < pick.size() && k < 5; ++k) {
        std::vector<char> v = all;
        v[pick[k]] = 0;
        variants.push_back(v);
        names.push_back("lost block " + std::to_string(pick[k]));
      }
      for (int k = 0; k < 5; ++k) {
        std::vector<char> v = all;
        for (size_t u : pending) v[u] = static_cast<char>(rng() & 1);
        variants.push_back(v);
        names.push_back("random subset");
      }
    }
    variant_names.assign(variants.size(), std::vector<char>());
    if (lose_names)
      AddLostNames(log, name_sync, p, all, pending, &variants, &variant_names, &names);
    {
      std::ofstream m(marks);
      for (size_t i = 0; i < p; ++i)
        if (log[i].type == CRASH_MARK) m << log[i].data << "\n";
    }
    for (size_t v = 0; v < variants.size(); ++v) {
      Build(log, p, variants[v], variant_names[v], first_unit, units, state);
      ++states;
      int rc = RunChecker(checker, state, marks);
      if (rc != 0) {
        ++failed;
        if (failed <= 5) {
          fs::path keep = dir / ("failed-" + std::to_string(failed));
          std::error_code ec;
          fs::remove_all(keep, ec);
          fs::rename(state, keep, ec);
          fs::copy_file(marks, keep.string() + ".marks", fs::copy_options::overwrite_existing, ec);
          fprintf(stderr,
                  "crash_states: state %zu (crash after record %zu of %zu, %s): checker %d\n",
                  states, p, log.size(), names[v].c_str(), rc);
        }
      }
    }
  }
  printf("crash_states: %zu records, %zu crash points, %zu states, %zu unsound\n", log.size(),
         points.size(), states, failed);
  return failed == 0 ? 0 : 1;
}
