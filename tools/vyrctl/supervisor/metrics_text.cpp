// metrics_text.cpp: the task table written as Prometheus text.
#include "metrics_text.h"

#include <ctype.h>
#include <stdlib.h>

#include "terminal_text.h"

namespace vyrctl {
namespace {

// Turns the caller's task rows and the supervisor's figures into one Prometheus text. MetricsText
// writes a metric at a time, its Header and then its samples, and so walks the rows once per
// metric, because the format wants the lines of a metric together. Label and TaskLabels make text
// fit to stand between the quotes. Without a running supervisor the text ends after
// vyrctl_supervisor_up. A state left out of this table would show as 0 in all of a task's state
// lines.
constexpr TaskState kAllStates[] = {TaskState::kStopped, TaskState::kStarting, TaskState::kRunning,
                                    TaskState::kBackoff, TaskState::kStopping, TaskState::kExited,
                                    TaskState::kGaveUp};

// A label value: UTF-8, with backslash, double quote and line feed escaped.
std::string Label(const std::string& ansi) {
  std::string out;
  // Escaping follows the conversion because in UTF-8 no byte of a multi-byte character can equal a
  // backslash or a quote.
  for (char c : vyrtools::AnsiToUtf8(ansi)) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// name and help go out unescaped, so they must hold no line feed or backslash.
void Header(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

std::string TaskLabels(const MetricsRow& r) {
  // The braces are left to the caller, which lets it append a label such as state or exit.
  return "group=\"" + Label(r.group) + "\",task=\"" + Label(r.task) + "\"";
}

// The first character decides: "3" gives 3, while "SIGKILL", "-1" and empty text give false and
// leave *code alone.
bool ExitCode(const std::string& text, long* code) {
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  *code = strtol(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

std::string MetricsText(const std::vector<MetricsRow>& rows, const SupervisorFigures& f) {
  // Read once, so that all uptimes are measured to the same moment.
  const time_t now = time(nullptr);
  std::string out;
  Header(&out, "vyrctl_task_state", "gauge", "1 for the state the task is in, 0 for the others.");
  // Every task gets seven lines, so a state it has left drops to 0 instead of vanishing from the
  // output.
  for (const MetricsRow& r : rows)
    for (TaskState s : kAllStates)
      out += "vyrctl_task_state{" + TaskLabels(r) + ",state=\"" + StateWord(s) + "\"} " +
             (r.row.state == s ? "1" : "0") + "\n";
  Header(&out, "vyrctl_task_uptime_seconds", "gauge",
         "Seconds the task's process has run (0 when it does not run).");
  // The now > started test covers a clock that was set back: started 1000 and now 1060 give 60,
  // but now 990 gives 0, not -10.
  for (const MetricsRow& r : rows)
    out += "vyrctl_task_uptime_seconds{" + TaskLabels(r) + "} " +
           std::to_string(r.started != 0 && now > r.started ? now - r.started : 0) + "\n";
  Header(&out, "vyrctl_task_restarts", "gauge",
         "Restarts the supervisor made since the task's last start.");
  for (const MetricsRow& r : rows)
    out += "vyrctl_task_restarts{" + TaskLabels(r) + "} " + std::to_string(r.row.restarts) + "\n";
  Header(&out, "vyrctl_task_last_exit_code", "gauge",
         "The exit code of the task's last exit (absent when it was a signal or none was seen).");
  // 0 is a real exit code, so a task without a code gets no line at all.
  for (const MetricsRow& r : rows) {
    long code = 0;
    if (ExitCode(r.row.lastExit, &code))
      out += "vyrctl_task_last_exit_code{" + TaskLabels(r) + "} " + std::to_string(code) + "\n";
  }
  Header(&out, "vyrctl_task_last_exit_info", "gauge",
         "1, with the task's last exit (an exit code, or a signal's name) as its label.");
  // The exit is text and a sample's value must be a number, so it travels as a label beside a
  // constant 1.
  for (const MetricsRow& r : rows)
    if (!r.row.lastExit.empty())
      out += "vyrctl_task_last_exit_info{" + TaskLabels(r) + ",exit=\"" + Label(r.row.lastExit) +
             "\"} 1\n";
  Header(&out, "vyrctl_task_last_exit_timestamp_seconds", "gauge",
         "When the task last exited (seconds since 1970).");
  // 0 counts as no exit seen; written out, it would read as an exit in 1970.
  for (const MetricsRow& r : rows)
    if (r.row.lastExitTime != 0)
      out += "vyrctl_task_last_exit_timestamp_seconds{" + TaskLabels(r) + "} " +
             std::to_string(r.row.lastExitTime) + "\n";
  Header(&out, "vyrctl_supervisor_up", "gauge",
         "1 while a supervisor runs for the machine folder.");
  out += std::string("vyrctl_supervisor_up ") + (f.running ? "1" : "0") + "\n";
  // The remaining figures are left out, not written as 0, which for the counters would look like a
  // reset.
  if (!f.running) return out;
  Header(&out, "vyrctl_supervisor_start_time_seconds", "gauge",
         "When the supervisor started (seconds since 1970).");
  out += "vyrctl_supervisor_start_time_seconds " + std::to_string(f.startedAt) + "\n";
  // This total is the supervisor's own, from f, while vyrctl_task_restarts above comes from each
  // row.
  Header(&out, "vyrctl_supervisor_restarts_total", "counter", "Restarts the supervisor made.");
  out += "vyrctl_supervisor_restarts_total " + std::to_string(f.restarts) + "\n";
  Header(&out, "vyrctl_supervisor_gave_up_total", "counter",
         "Times the supervisor gave a task up.");
  out += "vyrctl_supervisor_gave_up_total " + std::to_string(f.gaveUp) + "\n";
  Header(&out, "vyrctl_supervisor_requests_total", "counter",
         "Requests the supervisor answered on its control channel.");
  out += "vyrctl_supervisor_requests_total " + std::to_string(f.requests) + "\n";
  Header(&out, "vyrctl_supervisor_groups", "gauge", "Groups the supervisor follows.");
  out += "vyrctl_supervisor_groups " + std::to_string(f.groups) + "\n";
  Header(&out, "vyrctl_supervisor_tasks", "gauge", "Tasks in the supervisor's table.");
  out += "vyrctl_supervisor_tasks " + std::to_string(f.tasks) + "\n";
  return out;
}

}  // namespace vyrctl
