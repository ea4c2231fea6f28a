// subsystem.cpp: CVyrSubSystem, one subsystem of the installed version and its shutdown.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "registry/owned_handle.h"
#include "registry/owned_key.h"
#include "registry/product_tree.h"
#include "registry/text_helpers.h"

namespace {

const char kEmpty[] = "";

// Room for an expanded shutdown command, terminating zero included.
const DWORD kCommandBuffer = 1024;

const char* ItemAt(const std::vector<std::string>& items, DWORD i) {
  if (i == 0 || i > items.size()) return kEmpty;
  return items[i - 1].c_str();
}

// Expands a command's variable references. Gives false when the expansion failed or did not
// fit the buffer: a cut-off path must never be run or tested as if it were whole.
bool ExpandCommand(const std::string& command, char (&expanded)[kCommandBuffer], DWORD* needed) {
  const DWORD n = ExpandEnvironmentStringsA(command.c_str(), expanded, kCommandBuffer);
  *needed = n;
  return n != 0 && n <= kCommandBuffer;
}

bool PathExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

CVyrSubSystem::CVyrSubSystem() : CVyrSubSystem(std::string(), std::string()) {}

CVyrSubSystem::CVyrSubSystem(const std::string& name) : CVyrSubSystem(name, std::string()) {}

CVyrSubSystem::CVyrSubSystem(const std::string& name, const std::string& version)
    : m_key(VYR_NO_KEY), m_shutdownOrder(0), m_lastStatus(0) {
  // The subsystems lie beside the groups of a version, so their key stands in for a group.
  m_registry.ResolveGroup(vyr_tree::kSubSystems, version);
  UseSubSystemName(name, 1);
}

CVyrSubSystem::~CVyrSubSystem() { vyr_reg::CloseField(m_key); }

int CVyrSubSystem::UseSubSystemName(const std::string& name, int report) {
  if (name.empty()) return 0;
  // A name that does not open leaves the record bound to what it was bound to.
  const std::string path = vyr_tree::SubkeyPath(m_registry.GroupKeyName(), name);
  vyr_reg::Key key(m_registry.OpenRegKey(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, report));
  if (!key.IsOpen()) return 0;
  vyr_reg::Adopt(m_key, std::move(key));
  m_name = name;
  return 1;
}

int CVyrSubSystem::UseSubSystemName(const std::string& name) { return UseSubSystemName(name, 1); }

int CVyrSubSystem::ReadReg() {
  if (m_key == VYR_NO_KEY) return 1;
  // The list reader appends; a missing value leaves its field as it was.
  using namespace vyr_tree;
  m_registry.ReadValue(m_key, kShutdownCommandValue, m_shutdownCommands, 0);
  m_registry.ReadValue(m_key, kRecloadFilesValue, m_recloadNames, 0);
  m_registry.ReadValue(m_key, kTaskListValue, m_taskNames, 0);
  DWORD order = m_shutdownOrder;
  if (m_registry.ReadValue(m_key, kShutdownOrderValue, order, 0) == 1) m_shutdownOrder = order;
  return 1;
}

int CVyrSubSystem::IsSubSystemValid() {
  if (m_shutdownCommands.empty()) return 0;
  for (const std::string& command : m_shutdownCommands) {
    char expanded[kCommandBuffer];
    DWORD needed = 0;
    if (!ExpandCommand(command, expanded, &needed)) return 0;
    // The whole expanded text is the program's path; there are no arguments.
    if (!PathExists(expanded)) return 0;
  }
  return 1;
}

int CVyrSubSystem::ShutdownSubSystem() {
  // Each command in list order, run to its end; the status of the last one run decides.
  m_lastStatus = 0;
  for (const std::string& command : m_shutdownCommands) {
    char expanded[kCommandBuffer];
    DWORD needed = 0;
    if (!ExpandCommand(command, expanded, &needed)) {
      if (needed > kCommandBuffer) {
        // Running the part that fitted could start a different program.
        HarvelReportSysError3(ERROR_INSUFFICIENT_BUFFER, "ExpandEnvironmentStrings",
                              command.c_str());
      }
      continue;
    }
    RunShutdownCommand(expanded);
    // A pause between commands gives what one stopped the time to let go of its resources.
    Sleep(1000);
  }
  // A program that is not installed has nothing to shut down.
  if (m_lastStatus == ERROR_FILE_NOT_FOUND || m_lastStatus == ERROR_PATH_NOT_FOUND) return 1;
  return m_lastStatus == 0 ? 1 : 0;
}

void CVyrSubSystem::RunShutdownCommand(const char* command) {
  // Start the command: a program path, run without arguments and without a shell.
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  const BOOL started = CreateProcessA(command, nullptr, nullptr, nullptr, TRUE,
                                      CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, nullptr,
                                      &startup, &info);
  m_lastStatus = started ? 0 : GetLastError();
  if (!started) {
    const char* texts[2] = {"FAILED", command};
    HarvelReportEvent(EVENTLOG_ERROR_TYPE, VYR_EVENT_SHUTDOWN_COMMAND_FAILED, 2, texts);
    return;
  }
  const vyr_reg::Handle process(info.hProcess);
  const vyr_reg::Handle thread(info.hThread);

  // Wait for it to end; a non-zero exit code is kept as the record's message.
  if (WaitForSingleObjectEx(process.get(), INFINITE, FALSE) == WAIT_FAILED) {
    m_lastStatus = GetLastError();
    HarvelReportSysError3(m_lastStatus, "WaitForSingleObjectEx", "WaitForProcessTermination");
    return;
  }
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.get(), &exitCode)) {
    HarvelReportSysError2(GetLastError(), "GetExitCodeProcess");
  } else if (exitCode != 0) {
    m_errorMessage =
        vyr_text::Line("%s exited with error code = %d", command, static_cast<int>(exitCode));
  }
}

void CVyrSubSystem::Dump(VyrDumpCallback callback) {
  m_registry.Dump(callback);
  vyr_text::Emit(callback, "\nEntry Type            = SubSystem");
  vyr_text::Emit(callback, vyr_text::Line("Sub System Name             = %s", m_name.c_str()));
  vyr_text::Emit(callback, vyr_text::Line("Sub System Shutdown Order # = %d",
                                          static_cast<int>(m_shutdownOrder)));
  const struct {
    const char* heading;
    const std::vector<std::string>* items;
  } lists[] = {
      {"\nShutdown list has %d elements", &m_shutdownCommands},
      {"\nRecLoad list has %d elements", &m_recloadNames},
      {"\nTask list has %d elements", &m_taskNames},
  };
  for (const auto& list : lists) {
    vyr_text::Emit(callback, vyr_text::Line(list.heading, static_cast<int>(list.items->size())));
    int number = 0;
    for (const std::string& item : *list.items) {
      vyr_text::Emit(callback, vyr_text::Line("%2d) %s", ++number, item.c_str()));
    }
  }
}

DWORD CVyrSubSystem::GetShutdownCount() const {
  return static_cast<DWORD>(m_shutdownCommands.size());
}
const char* CVyrSubSystem::GetShutdownCommand(DWORD i) const {
  return ItemAt(m_shutdownCommands, i);
}
DWORD CVyrSubSystem::GetRecloadCount() const { return static_cast<DWORD>(m_recloadNames.size()); }
const char* CVyrSubSystem::GetRecloadName(DWORD i) const { return ItemAt(m_recloadNames, i); }
DWORD CVyrSubSystem::GetTaskCount() const { return static_cast<DWORD>(m_taskNames.size()); }
const char* CVyrSubSystem::GetTaskList(DWORD i) const { return ItemAt(m_taskNames, i); }
DWORD CVyrSubSystem::GetShutdownOrderNum() const { return m_shutdownOrder; }
const char* CVyrSubSystem::GetDescription() const { return m_name.c_str(); }
const char* CVyrSubSystem::GetErrorMessage() const { return m_errorMessage.c_str(); }
