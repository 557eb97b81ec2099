// Copies out of a file's mapping that survive the file being cut short by
// anyone meanwhile.  A read of a mapped page that lies wholly past the file's
// end raises SIGBUS.  The service's handler (installed once, at the first open
// for reading) acts only on a fault inside the mapping of the descriptor whose
// copy is running on the faulting thread: it puts zeros in place of the lost
// page and the rest of the mapping, notes the loss and returns, so that the
// copy runs to its end and its caller reads the request from the system
// instead.  Every other SIGBUS goes on to whatever handled it before.  Windows
// refuses to cut a mapped file, so there the copy is a plain one.
#ifndef QORV_HOST_FILE_GUARD_H
#define QORV_HOST_FILE_GUARD_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(_WIN32)
#include <atomic>
#include <csignal>
#endif

namespace qorv_file {

struct Descriptor;

#if defined(_WIN32)

inline bool guardInstalled() { return true; }
inline bool guardedCopy(Descriptor *, void *to, const unsigned char *from, size_t n) {
  std::memcpy(to, from, n);
  return true;
}
// No file is cut short under its mapping: nothing to probe.
inline int guardedCopyIfFollowed(Descriptor *, void *to, const unsigned char *from, size_t n) {
  std::memcpy(to, from, n);
  return 1;
}
inline bool guardedCopyProbed(Descriptor *, void *to, const unsigned char *from, size_t n, bool, uint64_t *after) {
  std::memcpy(to, from, n);
  *after = 1;
  return true;
}
inline Descriptor *guardTakeLoss() { return nullptr; }
template <typename Copy>
inline bool guardedRun(Descriptor *, Copy copy) {
  copy();
  return true;
}

#else

struct GuardState {
  // Shared with the signal handler on the same thread, hence volatile.
  Descriptor *volatile copying;  // whose mapping the running copy reads
  volatile std::sig_atomic_t lost;  // a page of it was gone
};
// Initial-exec: one load or store relative to the thread pointer, no call.
// Its 16 bytes come from the static TLS reserve that the C library keeps for
// libraries loaded later with dlopen (as by an interpreter's extension).
extern __thread GuardState gGuard __attribute__((tls_model("initial-exec")));

// Installs the handler once; false when it could not be installed (the
// caller then does not map).
bool guardInstalled();

// Copies n bytes out of d's mapping; false when a page of it was gone (what
// was copied is then worthless).  After a loss the marker stays set until
// guardTakeLoss, which gives the descriptor back, so that the fast path
// needs to keep nothing of its own across the copy.
inline bool guardedCopy(Descriptor *d, void *to, const unsigned char *from, size_t n) {
  gGuard.copying = d;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the marker is set before the copy starts
  std::memcpy(to, from, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // and tested after it ends
  if (gGuard.lost) return false;
  gGuard.copying = nullptr;
  return true;
}

// guardedCopy that also reads, in *after, the 8 bytes that follow the copy
// in the mapping when probe is set (0 when it is not).  The system reads a
// file's bytes past its end as zeros up to the end of the page that holds
// the end, and faults on the pages after: once a file has been cut before
// from + n, those 8 bytes read as zeros or the copy reports a loss.
inline bool guardedCopyProbed(Descriptor *d, void *to, const unsigned char *from, size_t n, bool probe,
                              uint64_t *after) {
  gGuard.copying = d;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, n);
  uint64_t next = 0;
  if (probe) std::memcpy(&next, from + n, sizeof next);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  *after = next;
  if (gGuard.lost) return false;
  gGuard.copying = nullptr;
  return true;
}

// guardedCopy of a copy that the 8 bytes after it in the mapping show to lie
// in the file (see guardedCopyProbed): those are read first, and when they
// are all zero nothing is copied.  1 copied, 0 a page was gone, -1 not
// shown (the caller copies and asks the file's size).  Nothing of the
// probe is kept across the copy, so that the fast path saves no register
// more.
inline int guardedCopyIfFollowed(Descriptor *d, void *to, const unsigned char *from, size_t n) {
  gGuard.copying = d;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  uint64_t next;
  std::memcpy(&next, from + n, sizeof next);
  if (next != 0) std::memcpy(to, from, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (gGuard.lost) return 0;
  gGuard.copying = nullptr;
  return next != 0 ? 1 : -1;
}

// Runs copy(), which reads only out of d's mapping, under the guard: false
// when a page of it was gone (see guardedCopy).  For many copies at once
// (a batch of records), which then pay the guard once.
template <typename Copy>
inline bool guardedRun(Descriptor *d, Copy copy) {
  gGuard.copying = d;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  copy();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (gGuard.lost) return false;
  gGuard.copying = nullptr;
  return true;
}

// The descriptor whose copy lost a page; the guard is clear again.
inline Descriptor *guardTakeLoss() {
  Descriptor *d = gGuard.copying;
  gGuard.copying = nullptr;
  gGuard.lost = false;
  return d;
}

#endif

}  // namespace qorv_file

#endif  // QORV_HOST_FILE_GUARD_H
