// supervise_state.cpp: a task's stop timeout, the group start lock, a task made ready to end.
#include "supervise_state.h"

#include <strings.h>
#include <time.h>

#include "VyrWin32Util.h"
#include "process/cgroup.h"

namespace vyrctl {

// Gathers what the tool keeps and needs about a task's run. StopTimeoutMs, WriteSupervisedState
// and ReadSupervisedState work on one registry key per task, below the group's RegisteredTasks.
// TaskEnding fills a TaskToEnd from the running-task view, the task's event and its cgroup, and
// turns to StopTimeoutMs when the caller gave no timeout. GroupStartLock stands apart: it holds a
// named event for as long as the object lives.
unsigned StopTimeoutMs(const Group& g, const std::string& task) {
  const std::string path = g.keyPath + "\\RegisteredTasks\\" + task;
  HKEY key = nullptr;
  DWORD seconds = kDefaultStopTimeoutSeconds;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    // A value of another type or length is ignored and the default stays.
    DWORD type = 0, value = 0, size = sizeof(value);
    if (RegQueryValueExA(key, kStopTimeoutValue, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(value))
      seconds = value;
    RegCloseKey(key);
  }
  // At most a day: a larger figure is a mistake, not a wish to wait for ever.
  if (seconds > 86400) seconds = 86400;
  // The cap also keeps this product within 32 bits: 86400 gives 86400000, while an uncapped
  // 5000000 would wrap round.
  return static_cast<unsigned>(seconds) * 1000u;
}

// *found points into all, so it is good only while that vector stays unchanged; it is not touched
// when nothing matches.
bool FindRegisteredTask(const std::vector<RegisteredTask>& all, const std::string& name,
                        const RegisteredTask** found) {
  for (const RegisteredTask& t : all) {
    if (strcasecmp(t.name.c_str(), name.c_str()) == 0) {
      *found = &t;
      return true;
    }
  }
  return false;
}

GroupStartLock::GroupStartLock(const Group& g) {
  const std::string name = "Global\\vyrctl-start." + g.version + "." + g.name;
  for (;;) {
    // For a name that exists this still returns a handle, to the other holder's event, and only
    // the last error tells the two cases apart.
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    const DWORD error = GetLastError();
    if (h != nullptr && error != ERROR_ALREADY_EXISTS) {
      handle_ = h;
      return;
    }
    // Must go before the sleep: an event lives while a handle to it is open, so keeping this one
    // would keep the name taken.
    if (h != nullptr) CloseHandle(h);
    if (h == nullptr) return;  // no lock to be had: start unserialised rather than not at all
    struct timespec ts = {0, 5 * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

GroupStartLock::~GroupStartLock() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

TaskToEnd TaskEnding(const Group& g, CVyrTaskRun& run, const std::string& task, long timeoutMs) {
  TaskToEnd t;
  t.name = task;
  t.timeoutMs = timeoutMs >= 0 ? static_cast<unsigned>(timeoutMs) : StopTimeoutMs(g, task);
  // Whether the recorded process is still the task's is judged by EndTasks from its look at
  // the processes, as CVyrTaskRun::IsRunning judges it: alive while the task's event is held.
  if (run.UseTaskName(task.c_str(), 1, 0)) {
    run.ReadReg(0);
    t.leader = static_cast<pid_t>(run.GetPid());
    t.leaderNeedsEvent = true;
    t.group = g.name;
  }
  t.hasEvent = TaskEventFile(g.name, task, &t.event);
  t.group = g.name;
  // Needs t.leader, so it comes after the entry was read.
  t.cgroup = FindTaskCgroup(t.leader, g.name, task);
  return t;
}

namespace {

std::string RegisteredKey(const Group& g, const std::string& task) {
  return g.keyPath + "\\RegisteredTasks\\" + task;
}

void WriteText(HKEY key, const char* name, const std::string& text) {
  // The size counts the closing null: "ended" is stored as 6 bytes.
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(text.size() + 1));
}

std::string ReadText(HKEY key, const char* name) {
  // The zeroed last byte, kept out of size, ends the text even if the stored data has no null.
  // Data over 255 bytes fails the query and reads as empty.
  char text[256] = {};
  DWORD type = 0, size = sizeof text - 1;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return std::string();
  return text;
}

}  // namespace

void WriteSupervisedState(const Group& g, const std::string& task, const SupervisedState& s) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RegisteredKey(g, task).c_str(), 0, KEY_SET_VALUE, &key) !=
      ERROR_SUCCESS)
    return;
  WriteText(key, "SupervisorState", s.state);
  // An empty lastExit leaves the earlier exit and its time in place, so writing "running" after a
  // restart does not wipe them.
  if (!s.lastExit.empty()) {
    WriteText(key, "LastExit", s.lastExit);
    RegSetValueExA(key, "LastExitTime", 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&s.lastExitTime), sizeof s.lastExitTime);
  }
  RegCloseKey(key);
}

bool ReadSupervisedState(const Group& g, const std::string& task, SupervisedState* s) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RegisteredKey(g, task).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;
  // True means only that the key opened; a missing value gives empty text here, and a missing time
  // leaves s->lastExitTime as it was.
  s->state = ReadText(key, "SupervisorState");
  s->lastExit = ReadText(key, "LastExit");
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExA(key, "LastExitTime", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                       &size) == ERROR_SUCCESS &&
      type == REG_DWORD)
    s->lastExitTime = value;
  RegCloseKey(key);
  return true;
}

}  // namespace vyrctl
