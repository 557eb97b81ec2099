/*
 * Writes a dataset header through the file service and reports it back by
 * path, using only the public C interfaces.
 */
#include <stdio.h>
#include <string.h>

#include "dtio/dtio.h"
#include "host/qorv_file.h"

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "demo.dio";
  DIOHdr hdr;
  int32_t fd, rc, tag, magic, nRecs, recWords, nIn, nOut, n0, n1, n2;

  memset(&hdr, 0, sizeof hdr);
  hdr.magic = DIO_HDR_MAGIC;
  hdr.tag = 7;
  hdr.nIn = 3;
  hdr.nOut = 1;
  hdr.recWords = 1 + hdr.nIn + hdr.nOut;

  fd = nXDIOOpen(path, XDIO_OPEN_CREATE, 0);
  if (fd < 0) {
    fprintf(stderr, "cannot create %s\n", path);
    return 1;
  }
  rc = eDIOWriteHdr(fd, &hdr);
  nXDIOClose(fd);
  if (rc != DIO_OK) {
    fprintf(stderr, "header write failed: %d\n", (int)rc);
    return 1;
  }

  rc = eDIOGetHdr(path, &tag, &magic, &nRecs, &recWords, &nIn, &nOut, &n0, &n1, &n2);
  if (rc != DIO_OK) {
    fprintf(stderr, "header read failed: %d\n", (int)rc);
    return 1;
  }
  printf("%s: magic 0x%08X%s, tag %d, %d records of %d words (%d in, %d out), lists %d/%d/%d\n",
         path, (unsigned)magic, (uint32_t)magic == DIO_HDR_MAGIC ? " (dataset)" : "", (int)tag,
         (int)nRecs, (int)recWords, (int)nIn, (int)nOut, (int)n0, (int)n1, (int)n2);
  return 0;
}
