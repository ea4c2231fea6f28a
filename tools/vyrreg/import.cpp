// import.cpp: vyrreg import FILE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "commands.h"
#include "regfile.h"
#include "regkey.h"
#include "text.h"

namespace vyrreg {

namespace {

// The whole of fd; false with errno set.
bool ReadAll(int fd, std::string* bytes) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    bytes->reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes->append(chunk, static_cast<size_t>(n));
  }
}

// Applies a checked file. The keys from the root down to the current one stay open, so a key
// below or beside the last one costs one open per new level, whatever its depth.
class Applier : public RegFileSink {
 public:
  bool OnKey(const KeyPath& key, bool remove, std::string* error) override {
    std::vector<std::string_view> names = key.Names();
    if (key.root != root_) {
      open_.clear();
      root_ = key.root;
    }
    // Keep the open keys the new path shares (compared exactly: another spelling reopens).
    size_t keep = 0;
    while (keep < open_.size() && keep < names.size() && open_[keep].name == names[keep]) ++keep;
    if (remove) {
      current_ = nullptr;
      if (names.empty()) {
        *error = "a root key cannot be deleted";
        return false;
      }
      // The key and what is below it go; its parent is the deepest key that may stay open.
      if (keep >= names.size()) keep = names.size() - 1;
      open_.resize(keep);
      HKEY parent = root_;
      size_t level = 0;
      for (; level + 1 < names.size(); ++level) {
        if (level < open_.size()) {
          parent = open_[level].key.get();
          continue;
        }
        Level next{std::string(names[level]), Key()};
        LSTATUS st = RegOpenKeyExA(parent, next.name.c_str(), 0, KEY_ALL_ACCESS, next.key.out());
        if (st == ERROR_FILE_NOT_FOUND) return true;  // nothing to delete
        if (st != ERROR_SUCCESS) return Failed(key, "cannot open", st, error);
        open_.push_back(std::move(next));
        parent = open_.back().key.get();
      }
      const std::string name(names.back());
      RemovedTree removed{key, {}};
      Key doomed;
      LSTATUS st = RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ, doomed.out());
      if (st == ERROR_FILE_NOT_FOUND) return true;
      if (st == ERROR_SUCCESS) st = Snapshot(doomed.get(), key, &removed.tree);
      doomed.Close();
      if (st != ERROR_SUCCESS) return Failed(key, "cannot read", st, error);
      undo_trees_.push_back(std::move(removed));
      undo_.push_back({Undo::kRestoreTree, undo_trees_.size() - 1, {}, {}});
      st = DeleteTree(parent, name);
      if (st != ERROR_SUCCESS) return Failed(key, "cannot delete", st, error);
      return true;
    }
    open_.resize(keep);
    HKEY parent = open_.empty() ? root_ : open_.back().key.get();
    KeyPath path = key;
    path.sub.clear();
    for (size_t i = 0; i < open_.size(); ++i) path = path.Child(names[i]);
    for (size_t i = keep; i < names.size(); ++i) {
      Level next{std::string(names[i]), Key()};
      path = path.Child(names[i]);
      DWORD disposition = 0;
      LSTATUS st = RegCreateKeyExA(parent, next.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, next.key.out(), &disposition);
      if (st != ERROR_SUCCESS) return Failed(key, "cannot create", st, error);
      if (disposition == REG_CREATED_NEW_KEY) undo_.push_back({Undo::kDeleteKey, 0, path, {}});
      open_.push_back(std::move(next));
      parent = open_.back().key.get();
    }
    current_ = parent;
    current_path_ = key;
    return true;
  }

  bool OnValue(const RegValue& value, bool remove, std::string* error) override {
    RegValue old;
    LSTATUS had = QueryOne(current_, value.name, &old);
    if (had != ERROR_SUCCESS && had != ERROR_FILE_NOT_FOUND)
      return ValueFailed(value, "cannot read", had, error);
    LSTATUS st;
    if (remove) {
      if (had == ERROR_FILE_NOT_FOUND) return true;
      undo_.push_back({Undo::kSetValue, 0, current_path_, old});
      st = RegDeleteValueA(current_, value.name.c_str());
    } else {
      if (had == ERROR_SUCCESS)
        undo_.push_back({Undo::kSetValue, 0, current_path_, old});
      else
        undo_.push_back({Undo::kDeleteValue, 0, current_path_, value});
      st = SetOne(current_, value);
    }
    if (st != ERROR_SUCCESS) return ValueFailed(value, "cannot write", st, error);
    return true;
  }

  // Undoes what went before a failure, newest first.
  void RollBack() {
    open_.clear();
    current_ = nullptr;
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      Key key;
      switch (it->kind) {
        case Undo::kDeleteKey:
          RegDeleteKeyA(it->key.root, it->key.sub.c_str());
          break;
        case Undo::kSetValue:
          if (OpenPath(it->key, KEY_SET_VALUE, &key) == ERROR_SUCCESS) SetOne(key.get(), it->value);
          break;
        case Undo::kDeleteValue:
          if (OpenPath(it->key, KEY_SET_VALUE, &key) == ERROR_SUCCESS)
            RegDeleteValueA(key.get(), it->value.name.c_str());
          break;
        case Undo::kRestoreTree:
          Restore(undo_trees_[it->tree]);
          break;
      }
    }
  }

 private:
  struct Level {
    std::string name;
    Key key;
  };
  struct TreeKey {
    KeyPath path;
    std::vector<RegValue> values;
  };
  struct RemovedTree {
    KeyPath top;
    std::vector<TreeKey> tree;
  };
  struct Undo {
    enum Kind { kDeleteKey, kSetValue, kDeleteValue, kRestoreTree } kind;
    size_t tree;
    KeyPath key;
    RegValue value;
  };

  static LSTATUS Snapshot(HKEY key, const KeyPath& path, std::vector<TreeKey>* out) {
    TreeKey me{path, {}};
    LSTATUS st = Values(key, &me.values);
    if (st != ERROR_SUCCESS) return st;
    out->push_back(std::move(me));
    std::vector<std::string> names;
    if ((st = Subkeys(key, &names)) != ERROR_SUCCESS) return st;
    for (const std::string& name : names) {
      Key child;
      st = RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, child.out());
      if (st == ERROR_SUCCESS) st = Snapshot(child.get(), path.Child(name), out);
      if (st != ERROR_SUCCESS) return st;
    }
    return ERROR_SUCCESS;
  }

  static void Restore(const RemovedTree& removed) {
    for (const TreeKey& k : removed.tree) {
      Key key;
      if (RegCreateKeyExA(k.path.root, k.path.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS, nullptr, key.out(), nullptr) != ERROR_SUCCESS)
        continue;
      for (const RegValue& v : k.values) SetOne(key.get(), v);
    }
  }

  static bool Failed(const KeyPath& key, const char* what, LSTATUS st, std::string* error) {
    *error = std::string(what) + " " + Shown(key.Full()) + ": " + ErrorText(st);
    return false;
  }
  bool ValueFailed(const RegValue& v, const char* what, LSTATUS st, std::string* error) {
    *error = std::string(what) + " value \"" + Shown(v.name) + "\" of " +
             Shown(current_path_.Full()) + ": " + ErrorText(st);
    return false;
  }

  HKEY root_ = nullptr;
  std::vector<Level> open_;
  HKEY current_ = nullptr;
  KeyPath current_path_;
  std::vector<Undo> undo_;
  std::vector<RemovedTree> undo_trees_;
};

void Import(const std::string& file) {
  std::string bytes;
  const bool is_stdin = file == "-";
  const std::string name = is_stdin ? "<stdin>" : file;
  int fd = is_stdin ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !ReadAll(fd, &bytes)) {
    const int err = errno;
    if (fd >= 0 && !is_stdin) close(fd);
    throw CommandFailed(name + ": cannot be read: " + strerror(err));
  }
  if (!is_stdin) close(fd);
  // The whole file is read and checked before anything is changed.
  RegFileReader reader(bytes, name);
  std::string error;
  if (!reader.Check(&error)) throw CommandFailed(error);
  Applier applier;
  if (!reader.Feed(&applier, &error)) {
    applier.RollBack();
    throw CommandFailed(error + "; nothing was changed");
  }
  FlushChanges();
}

}  // namespace

void RegisterImportCommand(CLI::App& app) {
  auto file = std::make_shared<std::string>();
  CLI::App* cmd =
      app.add_subcommand("import", "Apply a .reg file: all of it or, on any error, nothing");
  cmd->add_option("FILE", *file, "The .reg file (\"-\": standard input)")->required();
  cmd->callback([file] { Import(*file); });
}

}  // namespace vyrreg
