// metrics.cpp: `vyrctl metrics`: the machine's task table in the Prometheus text format.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "control_channel.h"
#include "layout.h"
#include "metrics_text.h"
#include "process_tree.h"
#include "state_table.h"

namespace vyrctl {
namespace {

struct MetricsOptions {
  std::string version;
};

// Without a supervisor: the rows the tools recorded, every group of the version.
std::string RecordedMetrics(const std::string& version) {
  std::vector<MetricsRow> rows;
  for (const std::string& name : Subkeys(VersionKeyPath(version))) {
    Group g;
    g.name = name;
    g.version = version;
    g.keyPath = layout::GroupKeyPath(version, name);
    for (const std::string& task : Subkeys(layout::TaskStatesPath(g.keyPath))) {
      MetricsRow m;
      m.group = name;
      m.task = task;
      if (!ReadTaskRow(g, task, &m.row)) continue;
      if (m.row.state == TaskState::kRunning &&
          !ProcessStarted(static_cast<pid_t>(m.row.pid), &m.started))
        m.row.state = TaskState::kExited;  // it ended while nothing watched it
      rows.push_back(m);
    }
  }
  return MetricsText(rows, SupervisorFigures());
}

void RunMetrics(const MetricsOptions& o) {
  const std::string version = UseVersion(o.version);
  ControlClient supervisor;
  std::vector<ControlClient::Line> lines;
  int status = 0;
  if (supervisor.Connect() && supervisor.Call({"metrics"}, &lines, &status) && status == 0) {
    for (const ControlClient::Line& l : lines)
      if (l.kind == 'o') printf("%s\n", l.text.c_str());
    return;
  }
  fputs(RecordedMetrics(version).c_str(), stdout);
}

}  // namespace

void RegisterMetricsCommand(CLI::App& app) {
  auto o = std::make_shared<MetricsOptions>();
  CLI::App* cmd = app.add_subcommand(
      "metrics",
      "Print each task's state, uptime, restarts and last exit, and the supervisor's own "
      "figures, in the Prometheus text format (for node_exporter's textfile collector)");
  AddVersionOption(cmd, &o->version);
  cmd->callback([o] { RunMetrics(*o); });
}

}  // namespace vyrctl
