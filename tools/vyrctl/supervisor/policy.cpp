// policy.cpp: a task's restart policy, read, written and applied.
#include "policy.h"

#include <strings.h>

#include "layout.h"
#include "registry/owned_key.h"

namespace vyrctl {
namespace {

// One table serves both directions, so a word added here is written, parsed and listed in the help
// alike.
struct PolicyName {
  RestartPolicy policy;
  const char* word;
};
constexpr PolicyName kPolicies[] = {
    {RestartPolicy::kAlways, "always"},
    {RestartPolicy::kOnFailure, "on-failure"},
    {RestartPolicy::kNever, "never"},
};

}  // namespace

const char* PolicyWord(RestartPolicy policy) {
  for (const PolicyName& p : kPolicies)
    if (p.policy == policy) return p.word;
  // Reached only for a value outside the enum; it gives the word that restarts nothing.
  return "never";
}

bool PolicyFromWord(const std::string& word, RestartPolicy* policy) {
  for (const PolicyName& p : kPolicies) {
    // The whole word must match, in any case: "On-Failure" is taken, "onfailure" is not. *policy
    // is written only on a match.
    if (strcasecmp(word.c_str(), p.word) == 0) {
      *policy = p.policy;
      return true;
    }
  }
  return false;
}

std::string PolicyWords() {
  std::string words;
  // The separator goes before the second and later words only, giving "always, on-failure, never".
  for (const PolicyName& p : kPolicies) words += (words.empty() ? "" : ", ") + std::string(p.word);
  return words;
}

RestartPolicy ReadPolicy(const Group& g, const std::string& task, bool autoRestart) {
  const RestartPolicy fallback = autoRestart ? RestartPolicy::kAlways : RestartPolicy::kNever;
  vyr_reg::Key key;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, layout::RegisteredTaskPath(g.keyPath, task).c_str(),
                       KEY_READ, &key) != ERROR_SUCCESS)
    return fallback;
  char text[32] = {};
  // One byte is held back so that the zeroed buffer still ends the string when the stored value
  // has no terminator. A value too long for the buffer fails the query and gives the fallback.
  DWORD type = 0, size = sizeof text - 1;
  RestartPolicy policy;
  if (RegQueryValueExA(key.get(), layout::kRestartPolicyValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
      type != REG_SZ || !PolicyFromWord(text, &policy))
    return fallback;
  // A policy that restarts means nothing once AutoRestart has been turned off by other means
  // (the task is not on the watch list any more).
  if (!autoRestart) return RestartPolicy::kNever;
  return policy;
}

bool WritePolicy(const Group& g, const std::string& task, RestartPolicy policy) {
  vyr_reg::Key key;
  if (vyr_reg::OpenKey(HKEY_LOCAL_MACHINE, layout::RegisteredTaskPath(g.keyPath, task).c_str(),
                       KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return false;
  const std::string word = PolicyWord(policy);
  // On-failure also needs 1 here: ReadPolicy answers never for any stored policy when AutoRestart
  // is off.
  const DWORD autoRestart = policy == RestartPolicy::kNever ? 0 : 1;
  // The size counts the terminating NUL, as REG_SZ expects. AutoRestart is written only once the
  // policy word has been stored.
  return RegSetValueExA(key.get(), layout::kRestartPolicyValue, 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(word.c_str()),
                        static_cast<DWORD>(word.size() + 1)) == ERROR_SUCCESS &&
         RegSetValueExA(key.get(), layout::kAutoRestartValue, 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&autoRestart),
                        sizeof autoRestart) == ERROR_SUCCESS;
}

bool RestartsAfter(RestartPolicy policy, bool known, bool signalled, int code) {
  switch (policy) {
    case RestartPolicy::kAlways:
      return true;
    case RestartPolicy::kOnFailure:
      // A known exit with code 0 is the one end that is not restarted; code 3 or a signal is. The
      // supervisor reports a failed launch with known false and code 0, so the first test is what
      // gets it retried.
      return !known || signalled || code != 0;
    case RestartPolicy::kNever:
      return false;
  }
  return false;
}

}  // namespace vyrctl
