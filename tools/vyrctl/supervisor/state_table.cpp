// state_table.cpp: the task states, their moves, and a task's row in the volatile registry.
#include "state_table.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "control_channel.h"
#include "layout.h"
#include "process_tree.h"
#include "registry/owned_key.h"

namespace vyrctl {
namespace {

struct StateName {
  TaskState state;
  const char* word;
};
// These words are also what RowText stores, so changing one makes rows already written with it
// read back as stopped.
constexpr StateName kStateNames[] = {
    {TaskState::kStopped, "stopped"},   {TaskState::kStarting, "starting"},
    {TaskState::kRunning, "running"},   {TaskState::kBackoff, "backoff"},
    {TaskState::kStopping, "stopping"}, {TaskState::kExited, "exited"},
    {TaskState::kGaveUp, "gave up"},
};

// Every move there is. A state and event that are not here leave the task as it is (a stop of
// a task that gave up leaves it so; a start of a running one changes nothing).
struct StateMove {
  TaskState from;
  TaskEvent event;
  TaskState to;
};
using S = TaskState;
using E = TaskEvent;
// A restart runs kRunning, kExited, kBackoff, kStarting, kRunning, by way of kEnded, kRestartDue,
// kStart and kLaunched. In kStopping, kEnded changes nothing, so the supervisor does not take a
// death during a stop for one to restart; only kStopped leaves that state. Each pair of state and
// event appears once, since Move takes the first match.
constexpr StateMove kMoves[] = {
    {S::kStopped, E::kStart, S::kStarting},       {S::kStopped, E::kLaunched, S::kRunning},
    {S::kStopped, E::kStop, S::kStopping},        {S::kExited, E::kStart, S::kStarting},
    {S::kExited, E::kLaunched, S::kRunning},      {S::kExited, E::kRestartDue, S::kBackoff},
    {S::kExited, E::kGiveUp, S::kGaveUp},         {S::kExited, E::kStop, S::kStopping},
    {S::kExited, E::kReset, S::kStopped},         {S::kStarting, E::kLaunched, S::kRunning},
    {S::kStarting, E::kLaunchFailed, S::kExited}, {S::kStarting, E::kEnded, S::kExited},
    {S::kStarting, E::kStop, S::kStopping},       {S::kRunning, E::kEnded, S::kExited},
    {S::kRunning, E::kStop, S::kStopping},        {S::kRunning, E::kLaunched, S::kRunning},
    {S::kBackoff, E::kStart, S::kStarting},       {S::kBackoff, E::kLaunched, S::kRunning},
    {S::kBackoff, E::kGiveUp, S::kGaveUp},        {S::kBackoff, E::kStop, S::kStopping},
    {S::kBackoff, E::kReset, S::kStopped},        {S::kStopping, E::kStopped, S::kStopped},
    {S::kStopping, E::kEnded, S::kStopping},      {S::kStopping, E::kStop, S::kStopping},
    {S::kGaveUp, E::kStart, S::kStarting},        {S::kGaveUp, E::kReset, S::kStopped},
    {S::kGaveUp, E::kLaunched, S::kRunning},
};

// A missing value, one of another type and one over 8191 bytes all come back as empty text, so the
// caller cannot tell them apart.
std::string ReadText(HKEY key, const char* name) {
  char text[8192] = {};
  DWORD type = 0, size = sizeof text - 1;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return std::string();
  return text;
}

LSTATUS WriteText(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// A row is one value, its fields joined by tabs (escaped as on the control channel), so that
// writing or reading it is one value's work: state, pid, since, last exit, its time, restarts,
// folder.
constexpr char kRowValue[] = "Row";

// ReadRowAt picks the fields by position, f[0] to f[6], so the order here and there must agree. It
// ignores fields after the seventh, so a new one belongs at the end.
std::string RowText(const TaskRow& row) {
  return JoinFields({StateWord(row.state), std::to_string(row.pid), std::to_string(row.since),
                     row.lastExit, std::to_string(row.lastExitTime), std::to_string(row.restarts),
                     row.folder});
}

// Text that does not begin with a number gives 0, and "12x" gives 12; no error is reported.
DWORD Number(const std::string& text) {
  return static_cast<DWORD>(strtoul(text.c_str(), nullptr, 10));
}

// Closes a transaction handle when it goes.
class Transaction {
 public:
  Transaction()
      : handle_(CreateTransaction(nullptr, nullptr, TRANSACTION_DO_NOT_PROMOTE, 0, 0, 0, nullptr)) {
  }
  ~Transaction() {
    if (ok()) CloseHandle(handle_);
  }
  // Not copyable, since two copies would close the same handle twice.
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // CreateTransaction reports failure as INVALID_HANDLE_VALUE, not null, so both are checked.
  bool ok() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

const char* StateWord(TaskState state) {
  for (const StateName& n : kStateNames)
    if (n.state == state) return n.word;
  return "stopped";
}

bool StateFromWord(const std::string& word, TaskState* state) {
  for (const StateName& n : kStateNames) {
    // Case matters here, unlike in PolicyFromWord: the words come from StateWord, not from a
    // user's typing.
    if (word == n.word) {
      *state = n.state;
      return true;
    }
  }
  return false;
}

bool Move(TaskState state, TaskEvent event, TaskState* next) {
  for (const StateMove& m : kMoves) {
    // Without a match *next stays unwritten, so a caller must test the result before using it.
    if (m.from == state && m.event == event) {
      *next = m.to;
      return true;
    }
  }
  return false;
}

std::string ExitText(bool signalled, int code) {
  // For a signalled end, code is the signal's number: (true, 9) gives "SIGKILL", (false, 9) gives
  // "9".
  return signalled ? SignalName(code) : std::to_string(code);
}

namespace {

// task is a path relative to parent, so it may be a full path below the root or just a task's name
// below an open key. False means that the key could not be opened; a key whose row cannot be
// parsed still counts as a row.
bool ReadRowAt(HKEY parent, const std::string& task, TaskRow* row) {
  vyr_reg::Key key;
  if (vyr_reg::OpenKey(parent, task.c_str(), KEY_READ, &key) != ERROR_SUCCESS) return false;
  const std::vector<std::string> f = SplitFields(ReadText(key.get(), kRowValue));
  // The count is tested first so that f[0] to f[6] exist. On a bad row only the state is set, and
  // the other fields keep what the caller passed in.
  if (f.size() < 7 || !StateFromWord(f[0], &row->state)) {
    row->state = TaskState::kStopped;
    return true;
  }
  row->pid = Number(f[1]);
  row->since = Number(f[2]);
  row->lastExit = f[3];
  row->lastExitTime = Number(f[4]);
  row->restarts = Number(f[5]);
  row->folder = f[6];
  return true;
}

}  // namespace

bool ReadTaskRow(const Group& g, const std::string& task, TaskRow* row) {
  return ReadRowAt(HKEY_LOCAL_MACHINE, layout::TaskStatePath(g.keyPath, task), row);
}

std::vector<std::pair<std::string, TaskRow>> ReadTaskRows(const Group& g,
                                                          const std::vector<std::string>& tasks) {
  std::vector<std::pair<std::string, TaskRow>> rows;
  vyr_reg::Key parent;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, layout::TaskStatesPath(g.keyPath).c_str(), KEY_READ,
                       &parent) != ERROR_SUCCESS)
    return rows;
  for (const std::string& task : tasks) {
    // A fresh row for each task, so that a row that cannot be parsed shows defaults and not the
    // previous task's fields. Tasks without a row are skipped, so the result does not line up with
    // tasks by index.
    TaskRow row;
    if (ReadRowAt(parent.get(), task, &row)) rows.emplace_back(task, row);
  }
  return rows;
}

bool WriteTaskRows(const Group& g, const std::vector<std::pair<std::string, TaskRow>>& rows) {
  if (rows.empty()) return true;
  const DWORD now = static_cast<DWORD>(time(nullptr));
  // A transaction that was rolled back cannot be used again, so each attempt opens its own and
  // writes all the rows anew.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Transaction tx;
    if (!tx.ok()) return false;
    // The rows' parent is volatile too: nothing of it outlives the boot.
    HKEY opened = nullptr;
    LSTATUS status = RegCreateKeyTransactedA(
        HKEY_LOCAL_MACHINE, layout::TaskStatesPath(g.keyPath).c_str(), 0, nullptr,
        REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &opened, nullptr, tx.get(), nullptr);
    vyr_reg::Key parent(status == ERROR_SUCCESS ? opened : nullptr);
    // The first failure ends the loop, and the rollback below then drops the rows already written,
    // so either all are stored or none.
    for (size_t i = 0; status == ERROR_SUCCESS && i < rows.size(); ++i) {
      TaskRow row = rows[i].second;
      // A caller may leave since at 0 to have it stamped here; rows stamped in one call share the
      // same time, also across retries.
      if (row.since == 0) row.since = now;
      status = RegCreateKeyTransactedA(parent.get(), rows[i].first.c_str(), 0, nullptr,
                                       REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &opened,
                                       nullptr, tx.get(), nullptr);
      // After a failed create, opened may still hold the handle from an earlier create, which must
      // not get a second owner.
      vyr_reg::Key key(status == ERROR_SUCCESS ? opened : nullptr);
      if (status == ERROR_SUCCESS) status = WriteText(key.get(), kRowValue, RowText(row));
    }
    // Closed before the commit, so that the parent is not still open under the transaction when it
    // ends.
    parent.Close();
    if (status == ERROR_SUCCESS && CommitTransaction(tx.get())) return true;
    // The registry calls return their error, while CommitTransaction leaves its own in
    // GetLastError, which has to be read before the rollback can overwrite it.
    const DWORD error = status == ERROR_SUCCESS ? GetLastError() : static_cast<DWORD>(status);
    RollbackTransaction(tx.get());
    // Only a conflict with another writer is worth another attempt; a refusal such as denied
    // access would just repeat.
    if (error != ERROR_TRANSACTIONAL_CONFLICT) return false;
  }
  return false;
}

bool WriteTaskRow(const Group& g, const std::string& task, const TaskRow& row) {
  return WriteTaskRows(g, {{task, row}});
}

}  // namespace vyrctl
