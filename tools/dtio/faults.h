// Fault points for the tests' build of the tool (DTIO_TOOL_FAULTS): the step
// that the environment variable DTIO_FAULT names fails once, with errno set
// as the system would set it.  In the shipped tool they never fire.
#ifndef DTIO_TOOL_FAULTS_H
#define DTIO_TOOL_FAULTS_H

namespace dtio_tool {

// True (with errno = error) the first time step is reached, when DTIO_FAULT
// names it.
bool faultAt(const char *step, int error);

}  // namespace dtio_tool

#endif  // DTIO_TOOL_FAULTS_H
