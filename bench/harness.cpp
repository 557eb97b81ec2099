/*
 * Times groups of cases round by round and turns the samples into ratios against a baseline.
 * runInterleaved returns one list of seconds per case, in the order the cases were given;
 * Report::add pairs two such lists by round, and print writes the table followed by plain ratio
 * lines.
 */
#include "bench/harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace bench {

namespace {
volatile double g_sink;
}

void consume(double v) { g_sink = g_sink + v; }

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::vector<Samples> runInterleaved(const std::vector<Case> &cases, int rounds) {
  using Clock = std::chrono::steady_clock;
  std::vector<Samples> times(cases.size());
  // Round -1 runs like the others but is not recorded, so first-use costs stay out of the samples.
  for (int round = -1; round < rounds; ++round) {
    for (size_t step = 0; step < cases.size(); ++step) {
      // Odd rounds, -1 included, go backward: three cases run 2, 1, 0, then 0, 1, 2.
      const size_t i = (round & 1) ? cases.size() - 1 - step : step;
      const auto start = Clock::now();
      cases[i].run();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (cases[i].after) cases[i].after();
      if (round >= 0) times[i].push_back(seconds);
    }
  }
  return times;
}

void Report::add(const std::string &name, const std::string &what, const Samples &value,
                 const std::string &against, const Samples &base, double target) {
  std::vector<double> ratios;
  // Times {2, 9, 2} against {1, 3, 1} give the ratios 2, 3, 2 and the figure 2; a round with a
  // zero base is left out.
  for (size_t r = 0; r < value.size() && r < base.size(); ++r)
    if (base[r] > 0) ratios.push_back(value[r] / base[r]);
  figures_.push_back(Figure{name, what, against, medianOf(value), medianOf(base), medianOf(ratios),
                            target, false});
}

void Report::add(const std::string &name, const std::string &what, double value,
                 const std::string &against, double base, double target, bool bytes) {
  figures_.push_back(
      Figure{name, what, against, value, base, base > 0 ? value / base : 0.0, target, bytes});
}

void Report::print() const {
  std::printf("\n%-34s %-30s %11s  %-28s %11s %8s %9s\n", "figure", "case", "median", "against",
              "median", "ratio", "goal");
  for (const Figure &f : figures_) {
    const double scale = f.bytes ? 1.0 / (1 << 20) : 1e3;
    const char *unit = f.bytes ? "MB" : "ms";
    const double ratio = f.ratio;
    char goal[16] = "-";
    // A target of 0 leaves the dash; otherwise a ratio at or below the target is ok.
    if (f.target > 0)
      std::snprintf(goal, sizeof goal, "%s%.2f", ratio <= f.target ? "ok " : "MISS ", f.target);
    std::printf("%-34s %-30s %9.3f%s  %-28s %9.3f%s %8.3f %9s\n", f.name.c_str(), f.what.c_str(),
                f.value * scale, unit, f.against.c_str(), f.base * scale, unit, ratio, goal);
  }
  std::printf("\n");
  for (const Figure &f : figures_) std::printf("ratio %s %.4f\n", f.name.c_str(), f.ratio);
  std::fflush(stdout);
}

}  // namespace bench
