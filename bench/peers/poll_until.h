// poll_until.h: PollUntil (peer.h), a short sleep between looks.
#ifndef VYR_BENCH_PEERS_POLL_UNTIL_H
#define VYR_BENCH_PEERS_POLL_UNTIL_H

#include <time.h>

#include "../whole_process.h"

namespace vyrbench {

template <typename Ready>
bool PollUntil(Ready ready, double timeoutMs) {
  const double deadline = NowMs() + timeoutMs;
  for (;;) {
    if (ready()) return true;
    if (NowMs() > deadline) return false;
    struct timespec ts = {0, 100 * 1000};  // 0.1 ms
    nanosleep(&ts, nullptr);
  }
}

}  // namespace vyrbench

#endif
