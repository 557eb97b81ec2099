/* The public header compiled as C99 and used from C against the shipped
 * libraries.  Exits nonzero on the first failed check. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "dtio/dtio.h"
#include "host/qorv_file.h"

static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

int main(void) {
  const char *path = "c_api_test.dio";
  DIOHdr hdr;
  int32_t fd, tag = 0, magic = 0, nRecs = -1;

  CHECK(sizeof(DIOHdr) == 44);
  CHECK(offsetof(DIOHdr, dataOff) == 40);
  CHECK(offsetof(DIO, hdr) == 12);
  CHECK(offsetof(DIO, cursor) == 232);
  CHECK(offsetof(DIOClassTab, block) == 24);

  memset(&hdr, 0, sizeof hdr);
  hdr.magic = DIO_HDR_MAGIC;
  hdr.tag = 42;
  fd = nXDIOOpen(path, XDIO_OPEN_CREATE, 0);
  CHECK(fd >= 0);
  CHECK(eDIOWriteHdr(fd, &hdr) == DIO_OK);
  CHECK(hdr.dataOff == 44);
  nXDIOClose(fd);
  CHECK(eDIOGetHdr(path, &tag, &magic, &nRecs, NULL, NULL, NULL, NULL, NULL, NULL) == DIO_OK);
  CHECK(tag == 42 && (uint32_t)magic == DIO_HDR_MAGIC && nRecs == 0);
  CHECK(eDIOGetHdr("no/such/file", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL) ==
        DIO_ERR_OPEN);
  remove(path);

  if (failures == 0) printf("c_api_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
