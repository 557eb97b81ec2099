/* The set header as a C99 translation unit, linked against the shipped
 * libraries: a path that names nothing is refused with its name. */
#include <stdio.h>
#include <string.h>

#include "dtio_set/dtio_set.h"

int main(void) {
  DIOSet *set = (DIOSet *)&set;
  char err[200];
  int32_t rc = eDIOSetOpen("no-such.dioset", &set, err, (int32_t)sizeof err);
  if (rc != DIO_ERR_OPEN || set != NULL || strstr(err, "no-such.dioset") == NULL) {
    printf("unexpected: %d %s\n", (int)rc, err);
    return 1;
  }
  if (lDIOSetNumRecs(NULL, -1) != -1 || eDIOSetClose(NULL) != DIO_OK) return 1;
  printf("ok\n");
  return 0;
}
