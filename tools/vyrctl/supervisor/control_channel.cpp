// control_channel.cpp: the supervisor's socket, its peers, and the tools' calls on it.
#include "control_channel.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>
#include <windows.h>

#include "layout.h"
#include "vyrwin32_objects.h"

namespace vyrctl {
namespace {

// The machine folder: the object folder's parent.
std::string MachineFolder() {
  char path[4096];
  // Only the path is wanted: the probe name makes the library spell out where its objects live,
  // and "/m/objects/vyrctl-probe" is cut to "/m".
  const DWORD n = VyrWin32NamedObjectPath("vyrctl-probe", path, sizeof path);
  if (n == 0 || n >= sizeof path) return std::string();
  const std::string text(path, n);
  // Searched from the end, so a parent folder that is itself called objects does not cut the path
  // short.
  const size_t at = text.rfind("/objects/");
  return at == std::string::npos ? std::string() : text.substr(0, at);
}

bool Address(const std::string& path, struct sockaddr_un* address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // Equal length is refused too, since the copy below takes the closing null along.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string ControlSocketPath() {
  const std::string folder = MachineFolder();
  return folder.empty() ? std::string() : folder + "/" + layout::kControlSocket;
}

bool MachineOwner(uid_t* owner) {
  const std::string folder = MachineFolder();
  struct stat st;
  if (folder.empty() || stat(folder.c_str(), &st) != 0) return false;
  *owner = st.st_uid;
  return true;
}

// The backslash is escaped as well, which makes the step reversible: a real tab becomes \t, while
// a backslash followed by the letter t becomes \\t.
std::string EscapeField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string UnescapeField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
  }
  return out;
}

std::string JoinFields(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + EscapeField(fields[i]);
  return line;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    const size_t tab = line.find('\t', from);
    // Split first, unescape after: an escaped tab holds no tab byte and cannot part a field.
    // Without a further tab the count is still huge, so substr takes the rest. An empty line gives
    // one empty field, not none.
    fields.push_back(UnescapeField(line.substr(from, tab - from)));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

ControlServer::~ControlServer() {
  // A failed Listen leaves fd_ closed, so a path this object did not get to listen on is not
  // removed.
  if (fd_.valid()) unlink(path_.c_str());
}

bool ControlServer::Listen() {
  path_ = ControlSocketPath();
  struct sockaddr_un address;
  if (!Address(path_, &address)) {
    errno = ENAMETOOLONG;
    return false;
  }
  fd_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_.valid()) return false;
  // bind refuses a path that exists, even when nobody listens there any more.
  unlink(path_.c_str());  // what a supervisor that died left
  // Made 0660 from the start (the folder's setgid gives it the machine's group).
  const mode_t old = umask(0117);
  const int bound = bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  // The mask belongs to the whole process, so it is put back before the result is looked at, on
  // failure as well.
  umask(old);
  if (bound != 0 || chmod(path_.c_str(), 0660) != 0 || listen(fd_.get(), 128) != 0) {
    // Saved because closing may overwrite the errno the caller is promised.
    const int error = errno;
    fd_.Close();
    errno = error;
    return false;
  }
  return true;
}

// The kernel supplies these credentials, not the peer, so they cannot be claimed by sending
// something.
bool PeerOf(int fd, Peer* peer) {
  struct ucred cred;
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  peer->uid = cred.uid;
  peer->pid = cred.pid;
  return true;
}

bool ControlClient::Connect() {
  struct sockaddr_un address;
  uid_t owner = 0;
  if (!Address(ControlSocketPath(), &address) || !MachineOwner(&owner)) return false;
  // Kept local until the owner check has passed: fd_ never refers to a listener of another
  // account.
  Descriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Peer peer;
  if (!fd.valid() ||
      connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      !PeerOf(fd.get(), &peer) || peer.uid != owner)
    return false;
  fd_ = std::move(fd);
  return true;
}

bool ControlClient::Call(const std::vector<std::string>& request, std::vector<Line>* lines,
                         int* status) {
  lines->clear();
  if (!fd_.valid()) return false;
  const std::string text = JoinFields(request) + "\n";
  for (size_t sent = 0; sent < text.size();) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL makes a vanished
    // supervisor an error return here instead of a SIGPIPE that ends the tool.
    const ssize_t n = send(fd_.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  // Lines are taken from pending_ by an offset, and what was taken is dropped once a read's
  // worth is done: a reply of many rows is not moved up once a line.
  size_t from = 0;
  for (;;) {
    for (size_t end; (end = pending_.find('\n', from)) != std::string::npos;) {
      const size_t begin = from;
      from = end + 1;
      // Too short to hold a kind letter and its blank; skipped, as the code below reads from begin
      // + 2.
      if (end - begin < 2) continue;
      const char kind = pending_[begin];
      if (kind == 'x') {
        *status = atoi(pending_.c_str() + begin + 2);
        // Only what was taken goes, the "x" line included; bytes after it wait for the next Call.
        pending_.erase(0, from);
        return true;
      }
      // A row's fields are split by the caller (SplitFields); other text is one field.
      std::string text = pending_.substr(begin + 2, end - begin - 2);
      lines->push_back({kind, kind == 'r' ? std::move(text) : UnescapeField(text)});
    }
    // What stays is an unfinished line: "o hel" waits here until a later read brings "lo" and the
    // line feed.
    pending_.erase(0, from);
    from = 0;
    char buffer[65536];
    const ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the supervisor closed the connection before an "x" line. lines may then hold part
    // of a reply, and *status is not set.
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace vyrctl
