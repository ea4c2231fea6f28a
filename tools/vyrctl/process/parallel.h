// parallel.h: work on many processes or tasks shared among threads (header only).
#ifndef VYRCTL_PROCESS_PARALLEL_H
#define VYRCTL_PROCESS_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vyrctl {

// Work on a thousand processes takes tens of milliseconds on one thread, nearly all of it in
// the kernel (/proc, pidfds, signals): it is shared among up to kThreads threads, one for each
// perThread items. (A look at a machine's few hundred processes is shared too: a thread costs
// tens of microseconds, the look of a stop of one task milliseconds.) work(thread, i) runs once for
// every i below n; the threads take slices of kSlice items in order of i.
inline constexpr size_t kThreads = 8;
inline constexpr size_t kSlice = 16;

inline size_t ThreadsFor(size_t n, size_t perThread) {
  return std::max<size_t>(1, std::min(kThreads, n / perThread));
}

template <typename Work>
void InParallel(size_t n, size_t threadCount, const Work& work) {
  std::atomic<size_t> next{0};
  auto run = [&](size_t thread) {
    for (size_t from; (from = next.fetch_add(kSlice)) < n;)
      for (size_t i = from; i < std::min(from + kSlice, n); ++i) work(thread, i);
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < threadCount; ++t) {
    try {
      threads.emplace_back(run, t);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the others take its share
    }
  }
  run(0);
  for (std::thread& t : threads) t.join();
}

}  // namespace vyrctl

#endif
