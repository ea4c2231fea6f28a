// message_catalog.h: event message catalogs and rendering an event's message.
//
// A catalog is the text file that a source's "EventMessageFile" names; its format is described
// at the top of the catalog the project ships (diagnostics/messages/VyrWin32Util.msg).
//
// Plain C++ on <windows.h> (the registry functions) alone: compiled into the platform layer,
// which renders the messages it forwards to syslog, and into vyrctl.
#ifndef VYRWIN32_ADVAPI32_EVENTLOG_MESSAGE_CATALOG_H
#define VYRWIN32_ADVAPI32_EVENTLOG_MESSAGE_CATALOG_H

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vyrwin32::eventlog {

class MessageCatalog {
 public:
  // Reads a catalog from its text; malformed lines are skipped.
  static MessageCatalog Parse(const std::string& text);
  // Reads a catalog file; null when it cannot be read.
  static std::shared_ptr<const MessageCatalog> Load(const std::string& path);

  // The message text for an event id, or null.
  const std::string* Find(DWORD id) const;
  size_t size() const { return messages_.size(); }

 private:
  std::map<DWORD, std::string> messages_;
};

// Fills a message text with insertion strings: %1..%99, %n (line break), %t (tab), %% and a
// FormatMessage-style "!...!" after a number, which is ignored. A placeholder without a string
// is kept as written.
std::string RenderMessage(const std::string& text, const std::vector<std::string>& strings);

// The message files registered for a source (its "EventMessageFile": one or more paths
// separated by ';', with %VARIABLE% references expanded); empty when none is registered.
std::vector<std::string> MessageFilesOfSource(const std::string& source);

// Renders events from their sources' catalogs, reading each source's registration and each
// catalog once.
class MessageRenderer {
 public:
  // The message of an event, or false when no catalog of its source has the id.
  bool Render(const std::string& source, DWORD id, const std::vector<std::string>& strings,
              std::string* message);

 private:
  std::map<std::string, std::vector<std::shared_ptr<const MessageCatalog>>> sources_;
  std::map<std::string, std::shared_ptr<const MessageCatalog>> files_;
};

}  // namespace vyrwin32::eventlog

#endif
