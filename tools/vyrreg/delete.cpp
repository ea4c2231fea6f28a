// delete.cpp: vyrreg delete KEY [--value NAME | --tree]
#include <memory>

#include "commands.h"
#include "regkey.h"
#include "text.h"
#include "transaction.h"

namespace vyrreg {

namespace {

// Deletes a value, a key without subkeys, or a whole tree. The command's callback fills
// DeleteOptions and calls Delete, which removes a value directly through its opened key, but
// removes a key by name from its parent, inside RunTransaction. Both ways flush after success, and
// failures leave as exceptions.
struct DeleteOptions {
  std::string key, value;
  bool has_value = false, tree = false;
};

// The key's parent, open for deleting a subkey, and the key's own name.
LSTATUS OpenParent(HANDLE tx, const KeyPath& key, Key* parent, std::string* name) {
  const size_t slash = key.sub.rfind('\\');
  // For a sub of A\B\C the parent is A\B and the name C. For plain A there is no backslash, and
  // the root itself is the parent.
  if (slash == std::string::npos) {
    *name = key.sub;
    *parent->out() = key.root;
    return ERROR_SUCCESS;
  }
  *name = key.sub.substr(slash + 1);
  return OpenIn(tx, key.root, key.sub.substr(0, slash), KEY_READ | KEY_WRITE, parent);
}

void Delete(const DeleteOptions& o) {
  const KeyPath key = KeyArgument(o.key);
  const std::string shown = Shown(key.Full());
  if (o.has_value) {
    const std::string name = ValueNameArgument(o.value);
    Key k;
    LSTATUS st = OpenPath(key, KEY_SET_VALUE, &k);
    if (st == ERROR_SUCCESS) st = RegDeleteValueA(k.get(), name.c_str());
    if (st != ERROR_SUCCESS)
      throw vyrtools::ToolError(shown + ": value \"" + Shown(name) + "\": " + ErrorText(st));
    FlushChanges();
    return;
  }
  // Values of a root key were dealt with above; the root itself has no parent to be deleted from.
  if (key.sub.empty()) throw vyrtools::UsageError(shown + ": a root key cannot be deleted");
  // A tree goes all at once or not at all.
  LSTATUS st = RunTransaction([&](HANDLE tx) {
    Key parent;
    std::string name;
    LSTATUS r = OpenParent(tx, key, &parent, &name);
    if (r != ERROR_SUCCESS) return r;
    if (o.tree) return DeleteTreeIn(tx, parent.get(), name);
    return RegDeleteKeyTransactedA(parent.get(), name.c_str(), 0, 0, tx, nullptr);
  });
  // Deleting a key that has subkeys is refused with the same code as missing rights. Listing the
  // subkeys tells the two apart; if that fails or finds none, the general error below is thrown.
  if (st == ERROR_ACCESS_DENIED && !o.tree) {
    Key k;
    std::vector<std::string> names;
    if (OpenPath(key, KEY_READ, &k) == ERROR_SUCCESS && Subkeys(k.get(), &names) == ERROR_SUCCESS &&
        !names.empty())
      throw vyrtools::ToolError(shown + ": the key has subkeys; --tree deletes them too");
  }
  if (st != ERROR_SUCCESS) throw vyrtools::ToolError(shown + ": " + ErrorText(st));
  FlushChanges();
}

}  // namespace

void RegisterDeleteCommand(CLI::App& app) {
  auto o = std::make_shared<DeleteOptions>();
  CLI::App* cmd =
      app.add_subcommand("delete", "Delete a key (with --tree, everything below it) or a value");
  cmd->add_option("KEY", o->key, "HKLM\\... or HKCU\\...")->required();
  CLI::Option* value = cmd->add_option("--value,-v", o->value,
                                       "Delete only this value (\"\" for the default value)");
  cmd->add_flag("--tree", o->tree, "Delete the key's subkeys too")->excludes(value);
  cmd->callback([o, value] {
    // An empty --value means the default value, so the option's count, not its text, shows whether
    // one was given.
    o->has_value = value->count() > 0;
    Delete(*o);
  });
}

}  // namespace vyrreg
