// task_files.cpp: where a task's output and error go.
#include "task_files.h"

#include "VyrWin32Util.h"
#include "commands.h"
#include "state_table.h"

namespace vyrctl {
namespace {

// A Win32 path as the platform opens it: every '\' is a '/'.
std::string Native(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace

std::string TaskLogFile(const Group& g, const std::string& task, bool errors) {
  CVyrTaskRun run(g.name, g.version);
  const bool running = run.UseTaskName(task.c_str(), 1, 0) != 0;
  if (running) {
    run.ReadReg(0);
    const std::string named = errors ? run.GetStderrFile() : run.GetStdoutFile();
    if (!named.empty()) return Native(named);
  }
  CVyrTaskReg reg(g.name, g.version);
  const bool registered = reg.UseTaskName(task.c_str(), 1) != 0;
  if (registered) {
    reg.ReadReg(1);
    const std::string named = errors ? reg.GetStderrFile() : reg.GetStdoutFile();
    if (!named.empty()) return Native(named);
  }
  if (!running && !registered)
    throw CommandFailed("group " + Show(g.name) + " has no task " + Show(task) +
                        " (neither registered nor running)");
  // The folder the task's last start used, else the one a start would use now.
  CVyrRegistry registry(g.name, 0);
  TaskRow row;
  const std::string folder =
      ReadTaskRow(g, task, &row) && !row.folder.empty() ? row.folder : registry.GroupFolder();
  if (folder.empty())
    throw CommandFailed("task " + Show(task) +
                        " writes to the group folder, and HARVEL_GROUP_FOLDER_NAME is not set");
  return Native(folder) + "/" + task + (errors ? ".ERR" : ".OUT");
}

}  // namespace vyrctl
