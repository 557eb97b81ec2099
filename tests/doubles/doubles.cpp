/*
 * Keeps the one log of service calls and fault hits that the doubles report into through noteCall
 * and noteFault. Its reset() empties that log and then has each double put its own state back.
 */
#include "tests/doubles/host_doubles.h"

namespace doubles {

void resetFiles();
void resetMemory();
void resetHandles();
void resetRand();

namespace {

struct CallLog {
  std::vector<Site> sites;
  std::vector<Service> faults;
};

CallLog &callLog() {
  static CallLog log;
  return log;
}

}  // namespace

const std::vector<Site> &sites() { return callLog().sites; }
int faultsHit() { return static_cast<int>(callLog().faults.size()); }
const std::vector<Service> &faultLog() { return callLog().faults; }
void noteCall(Service service, const void *caller) { callLog().sites.push_back(Site{service, caller}); }
void noteFault(Service service) { callLog().faults.push_back(service); }

void reset() {
  callLog() = CallLog();
  resetFiles();
  resetMemory();
  resetHandles();
  resetRand();
}

}  // namespace doubles
