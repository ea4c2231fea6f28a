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
#include "transaction.h"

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

// Applies a checked file in one transaction for each store it touches. The keys from the root
// down to the current one stay open, so a key below or beside the last one costs one open per
// new level, whatever its depth.
class Applier : public RegFileSink {
 public:
  bool OnKey(const KeyPath& key, bool remove, std::string* error) override {
    current_ = nullptr;
    HANDLE tx = TransactionFor(key.root, error);
    if (tx == nullptr) return false;
    if (key.root != root_) {
      open_.clear();
      root_ = key.root;
    }
    current_path_ = key;
    ++entries_;
    const std::vector<std::string_view> names = key.Names();
    if (names.empty()) {
      if (remove) return Refused("a root key cannot be deleted", error);
      return true;  // values of a root key are refused when they come
    }
    // Keep the open keys the new path shares (compared exactly: another spelling reopens).
    size_t keep = 0;
    while (keep < open_.size() && keep < names.size() && open_[keep].name == names[keep]) ++keep;
    // A key that goes takes what is below it: at most its parent stays open.
    const size_t last = remove ? names.size() - 1 : names.size();
    if (keep > last) keep = last;
    open_.resize(keep);
    for (size_t i = keep; i < last; ++i) {
      HKEY parent = open_.empty() ? root_ : open_.back().key.get();
      Level next{std::string(names[i]), Key()};
      LSTATUS st = remove ? OpenIn(tx, parent, next.name, KEY_ALL_ACCESS, &next.key)
                          : CreateIn(tx, parent, next.name, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                     &next.key, nullptr);
      if (remove && st == ERROR_FILE_NOT_FOUND) return true;  // nothing to delete
      if (st != ERROR_SUCCESS) return Failed(remove ? "cannot open" : "cannot create", st, error);
      open_.push_back(std::move(next));
    }
    HKEY parent = open_.empty() ? root_ : open_.back().key.get();
    if (!remove) {
      current_ = parent;
      return true;
    }
    LSTATUS st = DeleteTreeIn(tx, parent, std::string(names.back()));
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
      return Failed("cannot delete", st, error);
    return true;
  }

  bool OnValue(const RegValue& value, bool remove, std::string* error) override {
    if (current_ == nullptr)
      return Refused("values of a root key are not imported (" + Shown(current_path_.Full()) + ")",
                     error);
    ++entries_;
    LSTATUS st = remove ? RegDeleteValueA(current_, value.name.c_str()) : SetOne(current_, value);
    if (remove && st == ERROR_FILE_NOT_FOUND) return true;
    if (st != ERROR_SUCCESS) {
      status_ = st;
      *error = std::string(remove ? "cannot delete" : "cannot write") + " value \"" +
               Shown(value.name) + "\" of " + Shown(current_path_.Full()) + ": " + ErrorText(st);
      return false;
    }
    return true;
  }

  // Commits each store's transaction, in the order the file first named them.
  bool Commit(std::string* error) {
    open_.clear();
    current_ = nullptr;
    for (size_t i = 0; i < stores_.size(); ++i) {
      LSTATUS st = stores_[i].tx->Commit();
      if (st == ERROR_SUCCESS) continue;
      status_ = st;
      *error = "cannot commit the changes of " + RootName(stores_[i].root) + ": " + ErrorText(st);
      if (i == 0) {
        *error += "; nothing was changed";
      } else {
        *error += "; those of";
        for (size_t j = 0; j < i; ++j) *error += " " + RootName(stores_[j].root);
        *error += " were made";
      }
      return false;
    }
    return true;
  }

  // The registry result of the failure, or ERROR_SUCCESS when there was none or it was no
  // registry failure.
  LSTATUS status() const { return status_; }
  // How many keys and values were applied.
  size_t entries() const { return entries_; }

 private:
  struct Level {
    std::string name;
    Key key;
  };
  struct StoreTransaction {
    HKEY root;
    std::unique_ptr<Transaction> tx;
  };

  static std::string RootName(HKEY root) {
    return root == HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
  }

  // The transaction of root's store, begun at its first use; null with *error when none can be.
  HANDLE TransactionFor(HKEY root, std::string* error) {
    for (const StoreTransaction& s : stores_)
      if (s.root == root) return s.tx->get();
    auto tx = std::make_unique<Transaction>();
    if (!tx->ok()) {
      status_ = static_cast<LSTATUS>(GetLastError());
      *error = "cannot begin a registry transaction: " + ErrorText(status_);
      return nullptr;
    }
    stores_.push_back({root, std::move(tx)});
    return stores_.back().tx->get();
  }

  bool Failed(const char* what, LSTATUS st, std::string* error) {
    status_ = st;
    *error = std::string(what) + " " + Shown(current_path_.Full()) + ": " + ErrorText(st);
    return false;
  }
  static bool Refused(const std::string& why, std::string* error) {
    *error = why;
    return false;
  }

  std::vector<StoreTransaction> stores_;
  HKEY root_ = nullptr;
  std::vector<Level> open_;  // from the root down
  HKEY current_ = nullptr;   // the key values go to; null for a root
  KeyPath current_path_;
  LSTATUS status_ = ERROR_SUCCESS;
  size_t entries_ = 0;
};

void Import(const std::string& file) {
  std::string bytes;
  const bool is_stdin = file == "-";
  const std::string name = is_stdin ? "<stdin>" : file;
  int fd = is_stdin ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !ReadAll(fd, &bytes)) {
    const int err = errno;
    if (fd >= 0 && !is_stdin) close(fd);
    throw vyrtools::ToolError(name + ": cannot be read: " + strerror(err));
  }
  if (!is_stdin) close(fd);
  // The whole file is read and checked before anything is changed; then it is applied in one
  // transaction, so that a failure, a kill or a crash leaves nothing of it.
  RegFileReader reader(bytes, name);
  std::string error;
  if (!reader.Check(&error)) throw vyrtools::ToolError(error);
  size_t reached = 0;  // how far the last attempt that ran out of room came
  for (int attempt = 1;; ++attempt) {
    Applier applier;
    error.clear();
    bool applied = reader.Feed(&applier, &error);
    if (applied && applier.Commit(&error)) return;
    // Another process committed after this transaction's first read: start again.
    if (applier.status() == ERROR_TRANSACTIONAL_CONFLICT && attempt < kConflictAttempts) continue;
    // The store's map grows between transactions, not within one: start again while each
    // attempt comes further than the one before.
    if (applier.status() == ERROR_DISK_FULL && !applied && applier.entries() > reached) {
      reached = applier.entries();
      continue;
    }
    throw vyrtools::ToolError(applied ? error : error + "; nothing was changed");
  }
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
