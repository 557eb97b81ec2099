// Interleaved timing: the cases of a group run in turn, round after round
// (forward, then backward, so that no case always follows the same one), and
// each figure is a ratio of two medians taken in the same run.
#ifndef QORV_BENCH_HARNESS_H
#define QORV_BENCH_HARNESS_H

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Case {
  std::string name;
  std::function<void()> run;    // timed
  std::function<void()> after;  // untimed clean-up after each run (may be empty)
};

// Seconds of one case, one value per round.
using Samples = std::vector<double>;

// The times of each case over `rounds` rounds, after one untimed round.
std::vector<Samples> runInterleaved(const std::vector<Case> &cases, int rounds);

// A figure: a case's median against its baseline's, with the goal it is held to
// (0 when the figure is reported for information only).
struct Figure {
  std::string name;
  std::string what, against;
  double value, base;  // medians: seconds, or bytes for memory figures
  double ratio;
  double target;
  bool bytes;
};

class Report {
 public:
  // Timed cases of one run: the ratio is the median of the ratios of the two
  // cases' times in the same round, which a burst of load elsewhere on the
  // machine spoils for that round only.
  void add(const std::string &name, const std::string &what, const Samples &value,
           const std::string &against, const Samples &base, double target);
  void add(const std::string &name, const std::string &what, double value,
           const std::string &against, double base, double target, bool bytes = false);
  // The table, then one "ratio NAME VALUE" line per figure.
  void print() const;

 private:
  std::vector<Figure> figures_;
};

double medianOf(std::vector<double> v);

// Keeps a value alive so that the loop computing it is not removed.
void consume(double v);

}  // namespace bench

#endif  // QORV_BENCH_HARNESS_H
