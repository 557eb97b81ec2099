// Class lookup: a record's class, and a class's pattern.
#include "dtio/access/record_access.h"
#include "dtio/internal.h"
#include "dtio/setup/classtab.h"

using namespace dtio;

extern "C" {

// In file mode the lookup reads the record into scratch, overwriting what an earlier retrieval
// left there.
int32_t nDIOGetClass(DIO *dio, int32_t id) {
  if (!(dio->flags & DIO_CLASSES)) return -1;
  uint32_t *start;
  if (locateRecord(dio, id, &start) != DIO_OK) return -1;
  return nDIOClassTabFind(dio->classTab, reinterpret_cast<const float *>(start + dio->nInUsed), 0);
}

// The pattern handed out points into the class table itself, not to a copy: with width 3, class 2
// starts at element 6.
int32_t eDIODataByClass(DIO *dio, int32_t k, float **pattern) {
  const DIOClassTab *tab = dio->classTab;
  if (tab == nullptr || tab->capacity <= 0 || k < 0 || k >= tab->capacity) {
    if (pattern != nullptr) *pattern = nullptr;
    return DIO_ERR_ARG;
  }
  if (pattern == nullptr) return DIO_ERR_ARG;
  *pattern = tab->pattern + k * tab->width;
  return DIO_OK;
}

}  // extern "C"
