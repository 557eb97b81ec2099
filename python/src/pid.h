// The calling process's id, to tell a forked child from the process that
// made an object.
#ifndef QORV_DTIO_PYTHON_PID_H
#define QORV_DTIO_PYTHON_PID_H

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace qorv_py {

inline long currentPid() {
#if defined(_WIN32)
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(getpid());
#endif
}

}  // namespace qorv_py

#endif
