// The SIGBUS handler behind guardedCopy, and its chaining to the handler it
// replaced.
#include "file_guard.h"

#include <csignal>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

#include "file_descriptor.h"

namespace qorv_file {

__thread GuardState gGuard __attribute__((tls_model("initial-exec")));

namespace {

struct sigaction gPrevious;  // what handled SIGBUS before the service
uintptr_t gPageMask = 0;

// The signal came from a fault, not from kill() or raise().
bool fromFault(const siginfo_t *info) { return info != nullptr && info->si_code > 0; }

void restoreDefault(int sig) {
  struct sigaction dfl;
  sigemptyset(&dfl.sa_mask);
  dfl.sa_flags = 0;
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
}

// Does what the replaced disposition would have done.  A fault re-raises
// itself when the handler returns, so default and ignore both end in the
// default action for a fault, as the system makes it for an ignored one.
void passOn(int sig, siginfo_t *info, void *context) {
  const struct sigaction p = gPrevious;
  if (p.sa_flags & SA_RESETHAND) gPrevious.sa_handler = SIG_DFL, gPrevious.sa_flags = 0;
  // SIG_DFL and SIG_IGN mean the same with or without SA_SIGINFO.
  if (p.sa_handler == SIG_IGN) {
    if (fromFault(info)) restoreDefault(sig);
  } else if (p.sa_handler == SIG_DFL) {
    restoreDefault(sig);
    if (!fromFault(info)) raise(sig);  // blocked here: delivered once the handler returns
  } else if (p.sa_flags & SA_SIGINFO) {
    p.sa_sigaction(sig, info, context);
  } else {
    p.sa_handler(sig);
  }
}

void onBusError(int sig, siginfo_t *info, void *context) {
  const Descriptor *d = gGuard.copying;
  if (d != nullptr && info != nullptr && fromFault(info)) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t lo = reinterpret_cast<uintptr_t>(d->view);
    if (at >= lo && at - lo < static_cast<uintptr_t>(d->viewBytes)) {
      // Zeros in place of the lost page and every page after it let the
      // copy finish with this one fault; nothing reads them, since the view
      // is dropped once the copy returns.  (mmap is not on POSIX's list of
      // async-signal-safe calls, but is a plain system call on the systems
      // this file builds for.)
      const uintptr_t page = at & gPageMask;
      const uintptr_t end = (lo + static_cast<uintptr_t>(d->viewBytes) + ~gPageMask) & gPageMask;
      if (mmap(reinterpret_cast<void *>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0) != MAP_FAILED) {
        gGuard.lost = true;
        return;
      }
    }
  }
  passOn(sig, info, context);
}

bool install() {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  gPageMask = ~(static_cast<uintptr_t>(page) - 1);
  struct sigaction ours;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  ours.sa_sigaction = onBusError;
  return sigaction(SIGBUS, &ours, &gPrevious) == 0;
}

}  // namespace

bool guardInstalled() {
  static const bool installed = install();
  return installed;
}

}  // namespace qorv_file
