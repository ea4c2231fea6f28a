// metrics_text.h: the task table in the Prometheus text format (version 0.0.4), for
// node_exporter's textfile collector or any scraper; `vyrctl metrics` prints it.
//
//   vyrctl_task_state{group,task,state}          1 for the task's state, 0 for the others
//   vyrctl_task_uptime_seconds{group,task}       how long its process has run (0: not running)
//   vyrctl_task_restarts{group,task}             restarts since its last start
//   vyrctl_task_last_exit_code{group,task}       the last exit's code (absent: none, or a signal)
//   vyrctl_task_last_exit_info{group,task,exit}  1, with the last exit as the label ("3",
//   "SIGKILL") vyrctl_task_last_exit_timestamp_seconds{group,task} vyrctl_supervisor_up 1 while a
//   supervisor runs for the machine folder vyrctl_supervisor_start_time_seconds,
//   vyrctl_supervisor_restarts_total, vyrctl_supervisor_gave_up_total,
//   vyrctl_supervisor_requests_total, vyrctl_supervisor_groups, vyrctl_supervisor_tasks
#ifndef VYRCTL_SUPERVISOR_METRICS_TEXT_H
#define VYRCTL_SUPERVISOR_METRICS_TEXT_H

#include <time.h>

#include <string>
#include <vector>

#include "state_table.h"

namespace vyrctl {

struct MetricsRow {
  std::string group, task;
  TaskRow row;
  time_t started = 0;  // when its process started; 0: not running
};

struct SupervisorFigures {
  bool running = false;
  time_t startedAt = 0;
  unsigned long long restarts = 0, gaveUp = 0, requests = 0;
  size_t tasks = 0, groups = 0;
};

std::string MetricsText(const std::vector<MetricsRow>& rows, const SupervisorFigures& figures);

}  // namespace vyrctl

#endif
