#pragma once
// The benchmarks' counts and medians.
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace quarn::bench {

// QUARN_BENCH_ROUNDS, else 5.
inline int Rounds() {
  const char* v = std::getenv("QUARN_BENCH_ROUNDS");
  int n = v == nullptr ? 0 : std::atoi(v);
  return n > 0 ? n : 5;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace quarn::bench
