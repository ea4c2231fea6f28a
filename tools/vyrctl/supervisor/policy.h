// policy.h: when an ended task is started again.
//
// A task's restart policy is kept with its registered settings ("RestartPolicy", REG_SZ):
//   always      every end is followed by a restart (what "AutoRestart" = 1 always meant)
//   on-failure  an exit with code 0 is not; a non-zero code or a signal is
//   never       nothing is restarted
// A stop is never followed by a restart, whatever the policy. A task without the value takes
// its policy from "AutoRestart" (1: always, else never), so settings written before keep
// meaning what they meant; the library puts a task on the watch list when AutoRestart is 1,
// so always and on-failure both set it.
#ifndef VYRCTL_SUPERVISOR_POLICY_H
#define VYRCTL_SUPERVISOR_POLICY_H

#include <string>

#include "common.h"

namespace vyrctl {

enum class RestartPolicy { kAlways, kOnFailure, kNever };

// "always", "on-failure", "never".
const char* PolicyWord(RestartPolicy policy);
// The policy of a word (as typed: any case); false for an unknown word.
bool PolicyFromWord(const std::string& word, RestartPolicy* policy);
// The words, for a command line's help and checks.
std::string PolicyWords();

// The task's policy: its "RestartPolicy" value, else what its AutoRestart gives.
RestartPolicy ReadPolicy(const Group& g, const std::string& task, bool autoRestart);
// Writes the task's "RestartPolicy" value and the AutoRestart that goes with it (1 unless
// never); false when they could not be written.
bool WritePolicy(const Group& g, const std::string& task, RestartPolicy policy);

// Whether an end is followed by a restart under the policy; signalled and code say how the
// process ended (known: false when the exit status could not be learnt, which counts as a
// failure).
bool RestartsAfter(RestartPolicy policy, bool known, bool signalled, int code);

}  // namespace vyrctl

#endif
