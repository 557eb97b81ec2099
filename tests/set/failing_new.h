// Allocations through operator new failing on cue, for the parts of the set
// library that allocate that way (the findings merge): the program that
// links failing_new.cpp replaces the global operator new and delete.
#ifndef QORV_TESTS_FAILING_NEW_H
#define QORV_TESTS_FAILING_NEW_H

namespace failingnew {

// The next n allocations succeed and the one after throws std::bad_alloc;
// those after it succeed again.
void failAfter(long n);
// Whether the failure asked for last has happened (and clears the request).
bool failed();

}  // namespace failingnew

#endif  // QORV_TESTS_FAILING_NEW_H
