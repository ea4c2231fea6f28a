// state_table.cpp: the task states, their moves, and a task's row in the volatile registry.
#include "state_table.h"

#include <signal.h>
#include <time.h>

#include <string>

#include "layout.h"
#include "process_tree.h"
#include "registry/owned_key.h"

namespace vyrctl {
namespace {

struct StateName {
  TaskState state;
  const char* word;
};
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

std::string ReadText(HKEY key, const char* name) {
  char text[1024] = {};
  DWORD type = 0, size = sizeof text - 1;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return std::string();
  return text;
}

DWORD ReadNumber(HKEY key, const char* name) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    return 0;
  return value;
}

LSTATUS WriteText(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

LSTATUS WriteNumber(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

// The values of a row.
constexpr char kStateValue[] = "State";
constexpr char kPidValue[] = "PID";
constexpr char kSinceValue[] = "Since";
constexpr char kLastExitValue[] = "LastExit";
constexpr char kLastExitTimeValue[] = "LastExitTime";
constexpr char kRestartsValue[] = "Restarts";
constexpr char kFolderValue[] = "Folder";

// Closes a transaction handle when it goes.
class Transaction {
 public:
  Transaction()
      : handle_(CreateTransaction(nullptr, nullptr, TRANSACTION_DO_NOT_PROMOTE, 0, 0, 0, nullptr)) {
  }
  ~Transaction() {
    if (ok()) CloseHandle(handle_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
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
    if (word == n.word) {
      *state = n.state;
      return true;
    }
  }
  return false;
}

bool Move(TaskState state, TaskEvent event, TaskState* next) {
  for (const StateMove& m : kMoves) {
    if (m.from == state && m.event == event) {
      *next = m.to;
      return true;
    }
  }
  return false;
}

std::string ExitText(bool signalled, int code) {
  return signalled ? SignalName(code) : std::to_string(code);
}

bool ReadTaskRow(const Group& g, const std::string& task, TaskRow* row) {
  vyr_reg::Key key;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, layout::TaskStatePath(g.keyPath, task).c_str(), KEY_READ,
                       &key) != ERROR_SUCCESS)
    return false;
  if (!StateFromWord(ReadText(key.get(), kStateValue), &row->state))
    row->state = TaskState::kStopped;
  row->pid = ReadNumber(key.get(), kPidValue);
  row->since = ReadNumber(key.get(), kSinceValue);
  row->lastExit = ReadText(key.get(), kLastExitValue);
  row->lastExitTime = ReadNumber(key.get(), kLastExitTimeValue);
  row->restarts = ReadNumber(key.get(), kRestartsValue);
  row->folder = ReadText(key.get(), kFolderValue);
  return true;
}

namespace {

LSTATUS WriteRowValues(HKEY key, const TaskRow& row) {
  LSTATUS status = WriteText(key, kStateValue, StateWord(row.state));
  if (status == ERROR_SUCCESS) status = WriteNumber(key, kPidValue, row.pid);
  if (status == ERROR_SUCCESS) status = WriteNumber(key, kSinceValue, row.since);
  if (status == ERROR_SUCCESS) status = WriteText(key, kLastExitValue, row.lastExit);
  if (status == ERROR_SUCCESS) status = WriteNumber(key, kLastExitTimeValue, row.lastExitTime);
  if (status == ERROR_SUCCESS) status = WriteNumber(key, kRestartsValue, row.restarts);
  if (status == ERROR_SUCCESS) status = WriteText(key, kFolderValue, row.folder);
  return status;
}

}  // namespace

bool WriteTaskRows(const Group& g, const std::vector<std::pair<std::string, TaskRow>>& rows) {
  if (rows.empty()) return true;
  const DWORD now = static_cast<DWORD>(time(nullptr));
  for (int attempt = 0; attempt < 3; ++attempt) {
    Transaction tx;
    if (!tx.ok()) return false;
    LSTATUS status = ERROR_SUCCESS;
    for (size_t i = 0; status == ERROR_SUCCESS && i < rows.size(); ++i) {
      TaskRow row = rows[i].second;
      if (row.since == 0) row.since = now;
      // The rows' parent is volatile too: nothing of it outlives the boot.
      HKEY opened = nullptr;
      status = RegCreateKeyTransactedA(
          HKEY_LOCAL_MACHINE, layout::TaskStatePath(g.keyPath, rows[i].first).c_str(), 0, nullptr,
          REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &opened, nullptr, tx.get(), nullptr);
      vyr_reg::Key key(status == ERROR_SUCCESS ? opened : nullptr);
      if (status == ERROR_SUCCESS) status = WriteRowValues(key.get(), row);
    }
    if (status == ERROR_SUCCESS && CommitTransaction(tx.get())) return true;
    const DWORD error = status == ERROR_SUCCESS ? GetLastError() : static_cast<DWORD>(status);
    RollbackTransaction(tx.get());
    if (error != ERROR_TRANSACTIONAL_CONFLICT) return false;
  }
  return false;
}

bool WriteTaskRow(const Group& g, const std::string& task, const TaskRow& row) {
  return WriteTaskRows(g, {{task, row}});
}

}  // namespace vyrctl
