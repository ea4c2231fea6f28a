// export.cpp: vyrreg export KEY FILE [--regedit4]
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "commands.h"
#include "regfile.h"
#include "regkey.h"
#include "text.h"
#include "transaction.h"

namespace vyrreg {

namespace {

struct ExportOptions {
  std::string key, file;
  bool regedit4 = false;
};

// Adds the key open in key (named full, ANSI) and everything below it, read in tx, to the file,
// parents before children. (A root key itself is read outside any transaction: a subkey of it
// that goes between the listing and its opening is no longer part of the tree.) False with
// *error set when the file cannot hold something; ERROR_SUCCESS or the registry's failure in *st.
bool Walk(HANDLE tx, HKEY key, const std::string& full, RegFileWriter* file, LSTATUS* st,
          std::string* error) {
  std::vector<RegValue> values;
  std::vector<std::string> names;
  *st = Values(key, &values);
  if (*st == ERROR_SUCCESS) *st = Subkeys(key, &names);
  if (*st != ERROR_SUCCESS) {
    *error = Shown(full) + ": " + ErrorText(*st);
    return false;
  }
  if (!file->Add(full, values, error)) return false;
  values.clear();
  for (const std::string& name : names) {
    Key child;
    *st = OpenIn(tx, key, name, KEY_READ, &child);
    if (*st == ERROR_FILE_NOT_FOUND || *st == ERROR_KEY_DELETED) continue;
    if (*st != ERROR_SUCCESS) {
      *error = Shown(full + "\\" + name) + ": " + ErrorText(*st);
      return false;
    }
    if (!Walk(tx, child.get(), full + "\\" + name, file, st, error)) return false;
  }
  *st = ERROR_SUCCESS;
  return true;
}

// Writes all of bytes to fd; false with errno set.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Export(const ExportOptions& o) {
  const KeyPath key = KeyArgument(o.key);
  const std::string shown = Shown(key.Full());
  // Everything is read from one snapshot of the store: changes other processes commit
  // meanwhile are all in it or none.
  RegFileWriter file(o.regedit4 ? RegFormat::kRegedit4 : RegFormat::kRegedit5);
  {
    Transaction tx;
    if (!tx.ok())
      throw vyrtools::ToolError("cannot begin a registry transaction: " +
                                ErrorText(static_cast<LSTATUS>(GetLastError())));
    Key k;
    LSTATUS st = OpenIn(tx.get(), key.root, key.sub, KEY_READ, &k);
    if (st != ERROR_SUCCESS) throw vyrtools::ToolError(shown + ": " + ErrorText(st));
    std::string why;
    if (!Walk(tx.get(), k.get(), key.Full(), &file, &st, &why))
      throw vyrtools::ToolError(st == ERROR_SUCCESS ? why + "; nothing was written" : why);
  }  // read only: the transaction ends without changes
  const std::string& bytes = file.bytes();
  if (o.file == "-") {
    if (!WriteAll(STDOUT_FILENO, bytes))
      throw vyrtools::ToolError(std::string("standard output: ") + strerror(errno));
    return;
  }
  // The file is opened only once everything is known to fit in it.
  int fd = open(o.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw vyrtools::ToolError(o.file + ": cannot be written: " + strerror(errno));
  const bool ok = WriteAll(fd, bytes);
  const int err = errno;
  if (close(fd) != 0 || !ok)
    throw vyrtools::ToolError(o.file + ": cannot be written: " + strerror(ok ? errno : err));
}

}  // namespace

void RegisterExportCommand(CLI::App& app) {
  auto o = std::make_shared<ExportOptions>();
  CLI::App* cmd =
      app.add_subcommand("export", "Write a key and everything below it to a .reg file");
  cmd->add_option("KEY", o->key, "HKLM\\... or HKCU\\...")->required();
  cmd->add_option("FILE", o->file, "The .reg file (\"-\": standard output)")->required();
  cmd->add_flag("--regedit4", o->regedit4,
                "Write the ANSI \"REGEDIT4\" form instead of version 5.00 (UTF-16LE)");
  cmd->footer(vyrreg::kLineBreakEscapes);
  cmd->callback([o] { Export(*o); });
}

}  // namespace vyrreg
