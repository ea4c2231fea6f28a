// task_input.cpp: what vyrctl accepts for a task, and what a group's task keys can hold.
#include "task_input.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "commands.h"

namespace vyrctl {
namespace {

// Owns an open registry key.
class OpenKey {
 public:
  explicit OpenKey(const std::string& path) {
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS)
      key_ = nullptr;
  }
  ~OpenKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The "order" value of a task key as the library reads it (atoi of the text); 0 when missing.
long ReadOrder(HKEY parent, const char* task) {
  HKEY key;
  if (RegOpenKeyExA(parent, task, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
  char text[64];
  DWORD size = sizeof text - 1;
  DWORD type = REG_NONE;
  long order = 0;
  if (RegQueryValueExA(key, "order", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
          ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    text[size] = '\0';
    order = std::atol(text);
  }
  RegCloseKey(key);
  return order;
}

}  // namespace

CLI::Validator WholeNumberIn(long long min, long long max) {
  const std::string range = std::to_string(min) + " to " + std::to_string(max);
  return CLI::Validator(
      [min, max, range](std::string& text) -> std::string {
        size_t i = text.size() > 1 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
        bool digits = i < text.size();
        for (; i < text.size(); ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
        if (!digits) return "'" + text + "' is not a whole number (" + range + ")";
        errno = 0;
        const long long value = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == ERANGE || value < min || value > max)
          return text + " is out of range: " + range;
        return std::string();
      },
      "INT in " + range);
}

CLI::Validator NotEmpty(const char* what) {
  const std::string message = std::string("the ") + what + " name is empty";
  return CLI::Validator(
      [message](std::string& text) { return text.empty() ? message : std::string(); }, "");
}

void CheckObjectName(const std::string& name, const char* what, size_t max) {
  const std::string which = std::string("the ") + what + " name ";
  if (name.empty()) throw CommandFailed(which + "is empty", 2);
  if (name == "." || name == "..")
    throw CommandFailed(which + "'" + name + "' names a folder, not a " + what, 2);
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f)
      throw CommandFailed(which + "'" + Show(name) + "' holds a control character", 2);
    if (std::strchr("\\/:*?\"<>|", c) != nullptr) {
      const std::string which_char =
          c == '\\' ? "a backslash" : "'" + std::string(1, char(c)) + "'";
      throw CommandFailed(which + "'" + Show(name) + "' holds " + which_char + "; a " + what +
                              " name cannot hold any of \\ / : * ? \" < > |",
                          2);
    }
  }
  if (name.size() > max)
    throw CommandFailed(which + "'" + Show(name) + "' is " + std::to_string(name.size()) +
                            " characters long: longer than " + std::to_string(max) + " characters",
                        2);
}

void CheckStoredText(const std::string& value, const char* option) {
  if (value.size() > kMaxStoredText)
    throw CommandFailed(std::string(option) + " is " + std::to_string(value.size()) +
                            " characters long; the longest the task record keeps is " +
                            std::to_string(kMaxStoredText),
                        2);
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\' || path[0] == '%') return path;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error)
    throw CommandFailed("cannot make the path " + ShowPath(path) + " absolute: " + error.message());
  return absolute.lexically_normal().string();
}

TaskKeyCensus CountTaskKeys(const std::string& keyPath) {
  TaskKeyCensus census;
  OpenKey key(keyPath);
  if (key.get() == nullptr) return census;
  census.exists = true;
  LSTATUS status =
      RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &census.count, &census.longestName,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (status != ERROR_SUCCESS)
    throw CommandFailed("cannot read HKEY_LOCAL_MACHINE\\" + Show(keyPath) + ": " +
                        ErrorText(static_cast<DWORD>(status)));
  return census;
}

long NextStartupOrder(const std::string& registeredTasksPath) {
  OpenKey key(registeredTasksPath);
  if (key.get() == nullptr) return 1;
  long highest = 0;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD length = sizeof name;
    if (RegEnumKeyExA(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    const long order = ReadOrder(key.get(), name);
    if (order >= 1 && order <= kMaxStartupOrder && order > highest) highest = order;
  }
  return highest + 1;
}

long StartupOrderOf(const std::string& registeredTasksPath, const std::string& task) {
  OpenKey key(registeredTasksPath);
  return key.get() == nullptr ? 0 : ReadOrder(key.get(), task.c_str());
}

void CheckGroupCapacity(const Group& group) {
  for (const char* list : {"RegisteredTasks", "RunningTasks"}) {
    const std::string path = group.keyPath + "\\" + list;
    const TaskKeyCensus census = CountTaskKeys(path);
    if (census.count > kMaxGroupTasks)
      throw CommandFailed("group " + Show(group.name) + " is over-full: HKEY_LOCAL_MACHINE\\" +
                          Show(path) + " holds " + std::to_string(census.count) +
                          " tasks, more than the " + std::to_string(kMaxGroupTasks) +
                          " a group's task list holds, so some would be left out; remove "
                          "tasks with `vyrctl task remove` first");
    if (census.longestName > kMaxTaskName)
      throw CommandFailed("group " + Show(group.name) + ": HKEY_LOCAL_MACHINE\\" + Show(path) +
                          " holds a task name of " + std::to_string(census.longestName) +
                          " characters, longer than the " + std::to_string(kMaxTaskName) +
                          " the task list can read, so the tasks after it would be left out");
  }
}

}  // namespace vyrctl
