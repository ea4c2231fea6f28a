// control_channel.h: how the tools ask a running supervisor to act on a task.
//
// The supervisor listens on a Unix socket in the machine folder (layout.h: supervisor.sock).
// Only the machine's owner can make a file there (the folder is the owner's, 02750), so no
// member can put a socket of its own in the supervisor's place; the socket is 0660 in the
// machine's group (the folder is setgid), so accounts outside owner and group cannot connect
// at all. Each side checks the other with SO_PEERCRED: the tools talk only to a supervisor of
// the machine's owner, and the supervisor changes tasks (start, stop, reset) only for callers
// of the owner's account; members may ask what is going on (status, metrics), as they may read
// the registry.
//
// A request is one line of tab-separated fields; the reply is lines, each a kind letter, a
// blank and escaped text: "o" a line for standard output, "e" a failure's message, "r" a row
// of tab-separated fields, and last "x N", the status the command exits with. Text is escaped
// so that a tab, line feed or backslash in a name or path survives (\t, \n, \\).
#ifndef VYRCTL_SUPERVISOR_CONTROL_CHANNEL_H
#define VYRCTL_SUPERVISOR_CONTROL_CHANNEL_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "descriptor.h"

namespace vyrctl {

// Reply statuses besides a command's own: the request is for a version the supervisor does
// not follow (the tools act alone), and a start found the task running already.
constexpr int kNotSupervised = 125;
constexpr int kAlreadyRunning = 124;

// The socket's path; empty when the machine folder cannot be found.
std::string ControlSocketPath();
// The uid of the machine folder's owner; false when it cannot be read.
bool MachineOwner(uid_t* owner);

std::string EscapeField(const std::string& text);
std::string UnescapeField(const std::string& text);
// Fields joined by tabs, each escaped; and split back.
std::string JoinFields(const std::vector<std::string>& fields);
std::vector<std::string> SplitFields(const std::string& line);

// The supervisor's side: the listening socket (removed again when it goes).
class ControlServer {
 public:
  ControlServer() = default;
  ~ControlServer();  // removes the socket it made
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  // Listens at ControlSocketPath(), replacing a socket a supervisor that died left (the caller
  // is the one supervisor of the machine folder); false with errno set when it cannot.
  bool Listen();
  int fd() const { return fd_.get(); }

 private:
  Descriptor fd_;
  std::string path_;
};

// Who is at the other end of a connected socket.
struct Peer {
  uid_t uid = static_cast<uid_t>(-1);
  pid_t pid = 0;
};
bool PeerOf(int fd, Peer* peer);

// The tools' side.
class ControlClient {
 public:
  ControlClient() = default;
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;
  // Connects to the machine's supervisor; false when none listens (no socket, or one a dead
  // supervisor left) or the listener is not the machine's owner: the tools then act alone.
  bool Connect();
  bool connected() const { return fd_.valid(); }
  // Sends a request and reads its reply up to the "x" line; false when the supervisor went
  // away meanwhile. The lines are the reply's lines before "x", kind letter and text.
  struct Line {
    char kind;
    std::string text;
  };
  bool Call(const std::vector<std::string>& request, std::vector<Line>* lines, int* status);

 private:
  Descriptor fd_;
  std::string pending_;  // read, not yet taken
};

}  // namespace vyrctl

#endif
