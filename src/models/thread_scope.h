#pragma once

// Intra-op threads of the calling thread for one scope (OpenMP keeps a count
// per thread). libtorch's own per-thread set-up runs first so that it cannot
// override the count inside the scope. Included by models/*.cpp only.

#include <ATen/Parallel.h>
#include <omp.h>

namespace vantrel::models {

class ThreadScope {
 public:
  explicit ThreadScope(int threads) {
    (void)at::get_num_threads();
    previous_ = omp_get_max_threads();
    if (threads > 0 && threads != previous_) omp_set_num_threads(threads);
  }
  ~ThreadScope() { omp_set_num_threads(previous_); }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  int previous_ = 1;
};

}  // namespace vantrel::models
