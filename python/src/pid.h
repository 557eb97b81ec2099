// The calling process's id, to tell a forked child from the process that
// made an object.
#ifndef QORV_DTIO_PYTHON_PID_H
#define QORV_DTIO_PYTHON_PID_H

#include <sys/types.h>

namespace qorv_py {

// Kept up to date across fork by an atfork handler, since getpid() is a
// system call, too slow for every batch.
pid_t currentPid();

}  // namespace qorv_py

#endif
