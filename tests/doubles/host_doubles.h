// Test doubles for the four host services, linked into test programs in place
// of the real libraries.  Files live in memory; every service counts its
// calls and can be told to fail.  Not thread-safe: one test at a time.
#ifndef QORV_TESTS_HOST_DOUBLES_H
#define QORV_TESTS_HOST_DOUBLES_H

#include <cstdint>
#include <string>
#include <vector>

namespace doubles {

// Everything back to the start: no files, no descriptors, no blocks, no
// handles, no faults, no scripted random numbers, all counters 0.
void reset();

// ---- File service --------------------------------------------------------
enum class Op { Open, Close, Read, Write, Seek };

struct Call {
  Op op;
  int32_t fd;    // Open: the result
  int32_t a;     // Open: mode; Read, Write: byte count; Seek: offset
  int32_t b;     // Open: the third (reserved) argument; Seek: origin
  int32_t result;
};

std::vector<uint8_t> &fileBytes(const std::string &path);  // created empty if missing
bool fileExists(const std::string &path);

const std::vector<Call> &fileCalls();
std::vector<Op> fileOps();  // the operations of fileCalls(), in order
void clearFileCalls();
int countCalls(Op op);
int countSeeks(int32_t origin);
int32_t openDescriptors();
int badCloses();  // closes of descriptors that were not open
int32_t positionOf(int32_t fd);
// How many reads delivered each byte of path so far (one count per byte of
// the file's bytes read; shorter than the file when its end was never read).
std::vector<uint32_t> timesRead(const std::string &path);

// The nth call of op from now on (1 = the next) returns `result` and does
// nothing else; a read with a result of 0 or more delivers that many bytes
// first (a short read), a write writes that many bytes first.
void failNth(Op op, int nth, int32_t result = -1);
// The nth call of op from now on and every later one fail as failNth says.
void failFrom(Op op, int nth, int32_t result = -1);
// The nth read or write from now on comes up short: it moves half the bytes
// asked for (rounded down) and reports that count.
void shortNth(Op op, int nth);
// Seeks with origin 1 and offset 0 (position queries) answer `result` from now on.
void misreportPosition(int32_t result);
// The next open hands out fd (0 included); later opens count on from fd + 1.
void nextDescriptor(int32_t fd);

// ---- Memory service --------------------------------------------------------
int64_t liveBlocks();
int allocations();
const std::vector<uint32_t> &allocationSizes();
int badFrees();  // frees of pointers that are not live blocks
void failAllocNth(int nth);
void failAllocFrom(int nth);  // that allocation and every later one

// ---- Handle service --------------------------------------------------------
void failHandleNth(int nth);  // that mhMemt2MH gives 0
void failHandleFrom(int nth); // that registration and every later one
int lookups();                // vpMH2Memt calls
void retireBlock(void *block);  // told by the memory double

// ---- Every service that can be told to fail ------------------------------
// Each call of a failable service is noted with the address it returns to,
// so that a test can tell the calling sites apart; calls answered by a
// scripted fault are logged as well.
enum class Service { Open, Close, Read, Write, Seek, Alloc, Register };
struct Site {
  Service service;
  const void *caller;
};
const std::vector<Site> &sites();
int faultsHit();
const std::vector<Service> &faultLog();  // the service of each fault hit, in order
void noteCall(Service service, const void *caller);  // told by the doubles
void noteFault(Service service);

// ---- Random service --------------------------------------------------------
void scriptRand(const std::vector<int32_t> &values);  // then 0 forever
int randCalls();
const std::vector<uint64_t> &randStates();  // the argument of every call

}  // namespace doubles

#endif  // QORV_TESTS_HOST_DOUBLES_H
