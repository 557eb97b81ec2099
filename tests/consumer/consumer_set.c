/*
 * A program outside the project using the set library from an installed
 * prefix alone: writes two shard files into an existing folder, writes the
 * folder's manifest, opens the set, sets it up in memory and checks its
 * counts, a record by global ID and one shuffled epoch.  Exits 0 when every
 * step gives what it should.
 *   consumer_set FOLDER
 */
#include <stdio.h>
#include <string.h>

#include "dtio_set/dtio_set.h"

#define N_IN 2
#define N_OUT 1
#define PER_SHARD 6

static int check(int ok, const char *what) {
  if (!ok) fprintf(stderr, "consumer_set: %s\n", what);
  return ok;
}

static uint32_t floatBits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}

int main(int argc, char **argv) {
  static const char *const names[2] = {"part-0.dio", "part-1.dio"};
  char path[4096], err[256];
  uint32_t rec[1 + N_IN + N_OUT];
  int64_t order[2 * PER_SHARD];
  int seen[2 * PER_SHARD] = {0};
  int32_t rc, k, i;
  void *inputs = NULL;
  float *outputs = NULL;
  DIOSet *set = NULL;
  MH h;
  if (argc != 2) return 2;

  /* Global record g holds the inputs (g, 2g) and the output g / 10. */
  for (k = 0; k < 2; ++k) {
    if (!check(snprintf(path, sizeof path, "%s/%s", argv[1], names[k]) < (int)sizeof path, "path too long"))
      return 1;
    h = mhDIONew(path, N_IN, N_OUT, 1, 1);
    if (!check(h != 0, "mhDIONew failed")) return 1;
    for (i = 0; i < PER_SHARD; ++i) {
      int32_t g = k * PER_SHARD + i;
      rec[0] = DIO_REC_SET0;
      rec[1] = floatBits((float)g);
      rec[2] = floatBits((float)(2 * g));
      rec[3] = floatBits((float)g / 10.0f);
      if (!check(eDIOWriteRec(h, rec, 0, -1) == DIO_OK, "eDIOWriteRec failed")) return 1;
    }
    if (!check(eDIOClose(h) == DIO_OK, "eDIOClose failed")) return 1;
  }
  rc = eDIOSetWriteManifest(argv[1], names, 2, err, (int32_t)sizeof err);
  if (!check(rc == DIO_OK, err)) return 1;

  rc = eDIOSetOpen(argv[1], &set, err, (int32_t)sizeof err);
  if (!check(rc == DIO_OK, err)) return 1;
  if (!check(nDIOSetShards(set) == 2 && lDIOSetNumRecs(set, -1) == 2 * PER_SHARD &&
                 lDIOSetNumRecs(set, 0) == 2 * PER_SHARD,
             "wrong shape"))
    return 1;
  rc = eDIOSetSetUp(set, DIOSET_MEMORY, NULL, 0);
  if (!check(rc == DIO_OK, vpDIOSetError(set))) return 1;
  rc = eDIOSetDataByID(set, PER_SHARD + 1, &inputs, &outputs);
  if (!check(rc == DIO_OK && ((const uint32_t *)inputs)[0] == floatBits((float)(PER_SHARD + 1)) &&
                 outputs[0] == (float)(PER_SHARD + 1) / 10.0f,
             "wrong record by global ID"))
    return 1;
  rc = eDIOSetEpochOrder(set, 0, 42, 0, 1, order);
  if (!check(rc == DIO_OK, "eDIOSetEpochOrder failed")) return 1;
  for (i = 0; i < 2 * PER_SHARD; ++i)
    if (!check(order[i] >= 0 && order[i] < 2 * PER_SHARD && !seen[order[i]]++, "bad epoch order")) return 1;
  eDIOSetClose(set);
  printf("consumer_set: qorv_dtio_set %s, cycle ok\n", QORV_DTIO_VERSION);
  return 0;
}
