// The class table: distinct output vectors, matched within a tolerance.
// Internal to the library; the record type DIOClassTab is public.
#ifndef QORV_DTIO_CLASSTAB_H
#define QORV_DTIO_CLASSTAB_H

#include <cstdint>

#include "dtio/dtio.h"

extern "C" {

// Allocate a cleared table record with its magic set; *owner receives it
// (null on failure).  0, or -3.
int32_t eDIOClassTabCreate(DIOClassTab **owner);

// Give the table room for capacity patterns of width floats, all rows unused.
// -1 for a null table or a non-positive capacity or width, -2 for a wrong
// magic, -3 when the block cannot be had (also when it would reach 2^32 bytes).
int32_t eDIOClassTabInit(DIOClassTab *tab, int32_t capacity, int32_t width);

// Release the table and set *owner to null; 0 when *owner is already null.
// -2 for a wrong magic (nothing is released).
int32_t eDIOClassTabFree(DIOClassTab **owner);

// The index of the first stored pattern matching x (width floats), counting
// the match when add is nonzero; with add nonzero and no match, x is stored in
// the next free row.  -1 when nothing matches and nothing was added.
int32_t nDIOClassTabFind(DIOClassTab *tab, const float *x, int add);

}  // extern "C"

#endif  // QORV_DTIO_CLASSTAB_H
