// events.cpp: `vyrctl events`, the machine's event log, oldest record first.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "advapi32/eventlog/message_catalog.h"
#include "advapi32/eventlog/record_layout.h"
#include "commands.h"
#include "error_text.h"
#include "install_paths.h"
#include "json.h"
#include "since_time.h"
#include "task_input.h"
#include "terminal_text.h"

namespace vyrctl {
namespace {

using vyrtools::AnsiToUtf8;
using vyrtools::JsonString;
using vyrwin32::eventlog::MessageRenderer;
using vyrwin32::eventlog::ParseRecord;
using vyrwin32::eventlog::RecordFields;

// UTF-8 text for the terminal, control characters shown as \xNN.
std::string ForTerminal(const std::string& utf8) {
  std::string out;
  if (!vyrtools::ConvertText(utf8, CP_UTF8, vyrtools::TerminalCodePage(), &out)) out = utf8;
  return vyrtools::EscapeControls(out, true);
}

struct EventsOptions {
  std::string source;
  std::vector<std::string> ids;
  std::vector<std::string> types;
  std::string since;
  long last = -1;
  bool follow = false;
  bool json = false;
};

// What the records are filtered by, from the options.
struct Filter {
  std::string source;
  std::vector<DWORD> ids;
  std::vector<WORD> types;
  bool has_since = false;
  DWORD since = 0;

  bool Matches(const RecordFields& r) const {
    if (!source.empty() && strcasecmp(source.c_str(), r.source.c_str()) != 0) return false;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), r.event_id) == ids.end()) return false;
    if (!types.empty() && std::find(types.begin(), types.end(), r.type) == types.end())
      return false;
    if (has_since && r.time_generated < since) return false;
    return true;
  }
};

struct TypeName {
  const char* name;
  WORD type;
};
const TypeName kTypeNames[] = {
    {"error", EVENTLOG_ERROR_TYPE},
    {"warning", EVENTLOG_WARNING_TYPE},
    {"information", EVENTLOG_INFORMATION_TYPE},
    {"info", EVENTLOG_INFORMATION_TYPE},
    {"success", EVENTLOG_SUCCESS},
    {"audit-success", EVENTLOG_AUDIT_SUCCESS},
    {"audit-failure", EVENTLOG_AUDIT_FAILURE},
};

std::string TypeWord(WORD type) {
  for (const TypeName& t : kTypeNames)
    if (t.type == type) return t.name;
  return "type " + std::to_string(type);
}

[[noreturn]] void Usage(const std::string& message) { throw CommandFailed(message, 2); }

bool ParseNumber(const std::string& s, unsigned long long max, unsigned long long* out) {
  if (s.empty()) return false;
  int base = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 16 : 10;
  const char* digits = s.c_str() + (base == 16 ? 2 : 0);
  if (!std::isxdigit(static_cast<unsigned char>(*digits))) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(digits, &end, base);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

DWORD ParseSince(const std::string& s) {
  time_t at = 0;
  if (!ParseSinceTime(s, time(nullptr), &at))
    Usage("invalid --since value '" + s + "' (" + kSinceForms + ")");
  return at > static_cast<time_t>(0xffffffff) ? 0xffffffff : static_cast<DWORD>(at);
}

Filter MakeFilter(const EventsOptions& o) {
  Filter f;
  f.source = o.source;
  for (const std::string& id : o.ids) {
    unsigned long long v;
    if (!ParseNumber(id, 0xffffffffull, &v)) Usage("invalid --id value '" + id + "'");
    f.ids.push_back(static_cast<DWORD>(v));
  }
  for (const std::string& type : o.types) {
    bool found = false;
    for (const TypeName& t : kTypeNames) {
      if (strcasecmp(t.name, type.c_str()) == 0) {
        f.types.push_back(t.type);
        found = true;
      }
    }
    unsigned long long v;
    if (!found && ParseNumber(type, 0xffff, &v)) {
      f.types.push_back(static_cast<WORD>(v));
      found = true;
    }
    if (!found)
      Usage("invalid --type value '" + type +
            "' (error, warning, information, success, audit-success, audit-failure or a number)");
  }
  if (!o.since.empty()) {
    f.has_since = true;
    f.since = ParseSince(o.since);
  }
  return f;
}

// "S-1-<authority>-<sub-authority>...", as Win32 writes a SID.
std::string SidText(const std::vector<BYTE>& sid) {
  if (sid.size() < 8 || sid[0] != 1 || sid.size() != 8u + 4u * sid[1]) return "(invalid SID)";
  unsigned long long authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  char buf[32];
  if (authority < (1ull << 32))
    snprintf(buf, sizeof(buf), "S-%u-%llu", sid[0], authority);
  else
    snprintf(buf, sizeof(buf), "S-%u-0x%012llX", sid[0], authority);
  std::string out = buf;
  for (unsigned i = 0; i < sid[1]; ++i) {
    DWORD sub;
    memcpy(&sub, sid.data() + 8 + 4 * i, 4);
    out += "-" + std::to_string(sub);
  }
  return out;
}

std::string Hex(const std::vector<BYTE>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (BYTE b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}

  void Print(const RecordFields& r) {
    std::vector<std::string> strings;
    for (const std::string& s : r.strings) strings.push_back(AnsiToUtf8(s));
    std::string message;
    bool rendered =
        renderer_.Render(r.source, r.event_id, r.strings, &message) || RenderAsProduct(r, &message);
    if (rendered) message = AnsiToUtf8(message);
    if (json_)
      PrintJson(r, strings, rendered ? &message : nullptr);
    else
      PrintLine(r, strings, rendered ? &message : nullptr);
  }

 private:
  void PrintJson(const RecordFields& r, const std::vector<std::string>& strings,
                 const std::string* message) {
    std::string line =
        "{\"record\":" + std::to_string(r.record_number) +
        ",\"time\":" + std::to_string(r.time_generated) +
        ",\"source\":" + JsonString(AnsiToUtf8(r.source)) + ",\"type\":" + std::to_string(r.type) +
        ",\"category\":" + std::to_string(r.category) + ",\"id\":" + std::to_string(r.event_id) +
        ",\"user\":" + (r.sid.empty() ? std::string("null") : JsonString(SidText(r.sid))) +
        ",\"strings\":[";
    for (size_t i = 0; i < strings.size(); ++i) line += (i ? "," : "") + JsonString(strings[i]);
    line += "],\"data\":\"" + Hex(r.data) + "\",\"pid\":" + std::to_string(r.pid) +
            ",\"type_name\":" + JsonString(TypeWord(r.type)) +
            ",\"time_written\":" + std::to_string(r.time_written) +
            ",\"computer\":" + JsonString(AnsiToUtf8(r.computer)) +
            ",\"message\":" + (message != nullptr ? JsonString(*message) : std::string("null")) +
            "}\n";
    fputs(line.c_str(), stdout);
  }

  // time, type, source, id, message; further lines of the message indented below.
  void PrintLine(const RecordFields& r, const std::vector<std::string>& strings,
                 const std::string* message) {
    char when[32] = "";
    time_t t = static_cast<time_t>(r.time_generated);
    struct tm tm;
    if (localtime_r(&t, &tm) != nullptr) strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
    std::string text;
    if (message != nullptr) {
      text = *message;
    } else if (strings.empty()) {
      text = "(no message text and no insertion strings)";
    } else {
      for (size_t i = 0; i < strings.size(); ++i) text += (i ? " | " : "") + strings[i];
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string indented;
    for (char c : text) {
      indented += c;
      if (c == '\n') indented += "    ";
    }
    char head[128];
    snprintf(head, sizeof(head), "%s  %-13s ", when, TypeWord(r.type).c_str());
    std::string line = head + ForTerminal(AnsiToUtf8(r.source));
    snprintf(head, sizeof(head), "  0x%08X  ", static_cast<unsigned>(r.event_id));
    line += head + ForTerminal(indented) + "\n";
    fputs(line.c_str(), stdout);
  }

  // A source that registered no message file is one of the product's programs, which report
  // through the library under their program's name (vyrctl among them): their ids are the
  // library's and the tools', whose catalogue is installed beside vyrctl. So their records read
  // as text on a machine folder where nobody registered a source.
  bool RenderAsProduct(const RecordFields& r, std::string* message) {
    auto known = unregistered_.find(r.source);
    if (known == unregistered_.end())
      known = unregistered_
                  .emplace(r.source, vyrwin32::eventlog::MessageFilesOfSource(r.source).empty())
                  .first;
    if (!known->second || ProductCatalog() == nullptr) return false;
    const std::string* text = ProductCatalog()->Find(r.event_id);
    if (text == nullptr) return false;
    *message = vyrwin32::eventlog::RenderMessage(*text, r.strings);
    return true;
  }

  bool json_;
  MessageRenderer renderer_;
  std::map<std::string, bool> unregistered_;  // source -> registers no message file
};

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// Reads the records after the handle's position, hands on those that match; false when the
// log cannot be read.
template <class Fn>
bool ReadNew(HANDLE log, std::vector<BYTE>& buf, const Filter& filter, Fn&& matched, DWORD* error) {
  for (;;) {
    DWORD read = 0, needed = 0;
    if (!ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buf.data(),
                       static_cast<DWORD>(buf.size()), &read, &needed)) {
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) return true;
      if (err == ERROR_EVENTLOG_FILE_CHANGED) continue;  // cleared: go on from the new start
      if (err == ERROR_INSUFFICIENT_BUFFER && needed > buf.size()) {
        buf.resize(needed);
        continue;
      }
      *error = err;
      return false;
    }
    for (DWORD at = 0; at + sizeof(EVENTLOGRECORD) <= read;) {
      DWORD len;
      memcpy(&len, buf.data() + at, sizeof(len));
      if (len < sizeof(EVENTLOGRECORD) || len > read - at) break;
      RecordFields r;
      if (ParseRecord(buf.data() + at, len, &r) && filter.Matches(r)) matched(r);
      at += len;
    }
  }
}

void RunEvents(const EventsOptions& o) {
  Filter filter = MakeFilter(o);
  HANDLE log = OpenEventLogA(nullptr, "Application");
  if (log == nullptr)
    throw CommandFailed("cannot open the event log of the machine folder " +
                        vyrtools::MachineFolder() +
                        " (VYRWIN32_ROOT): " + vyrtools::Win32ErrorText(GetLastError()));
  std::unique_ptr<void, BOOL (*)(HANDLE)> closer(log, CloseEventLog);
  std::vector<BYTE> buf(0x7ffff);
  Printer printer(o.json);
  DWORD error = 0;

  std::deque<RecordFields> tail;
  bool ok = ReadNew(
      log, buf, filter,
      [&](const RecordFields& r) {
        if (o.last < 0) {
          printer.Print(r);
          return;
        }
        tail.push_back(r);
        if (tail.size() > static_cast<size_t>(o.last)) tail.pop_front();
      },
      &error);
  for (const RecordFields& r : tail) printer.Print(r);
  fflush(stdout);
  if (!ok) throw CommandFailed("cannot read the event log: " + vyrtools::Win32ErrorText(error));
  if (!o.follow) return;

  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  while (!g_stop) {
    usleep(200 * 1000);
    if (!ReadNew(
            log, buf, filter, [&](const RecordFields& r) { printer.Print(r); }, &error))
      throw CommandFailed("cannot read the event log: " + vyrtools::Win32ErrorText(error));
    fflush(stdout);
  }
}

}  // namespace

void RegisterEventsCommand(CLI::App& app) {
  auto o = std::make_shared<EventsOptions>();
  CLI::App* cmd = app.add_subcommand(
      "events",
      "List the records of the machine's event log, oldest first: time, type, source, id, "
      "message (rendered from the source's message catalog, else its insertion strings)");
  cmd->add_option("--source", o->source, "Only records of this event source");
  cmd->add_option("--id", o->ids, "Only records with this event id (0x... or decimal)")
      ->delimiter(',');
  cmd->add_option("--type", o->types,
                  "Only records of this type: error, warning, information, success, "
                  "audit-success, audit-failure or a number")
      ->delimiter(',');
  cmd->add_option("--since", o->since,
                  std::string("Only records reported since then: ") + kSinceForms);
  cmd->add_option("--last", o->last, "Only the last N matching records")
      ->check(WholeNumberIn(0, 1000000000));
  cmd->add_flag("-f,--follow", o->follow, "Keep waiting for new records and list them too");
  cmd->add_flag("--json", o->json,
                "One JSON object per record and line: record, time, source, type, category, "
                "id, user, strings, data, pid (and type_name, time_written, computer, message)");
  cmd->callback([o] { RunEvents(*o); });
}

}  // namespace vyrctl
