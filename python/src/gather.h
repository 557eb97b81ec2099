// Copies of records by ID, in one loop with the GIL released when the batch
// is big enough: the batch iterators' and the gathers of files and sets.
#ifndef QORV_DTIO_PYTHON_GATHER_H
#define QORV_DTIO_PYTHON_GATHER_H

#include <cstdint>
#include <cstring>

#include "arrays.h"
#include "generation.h"

namespace qorv_py {

// Fresh arrays count x n_inputs (typenum) and count x n_out (float32) of
// records ids[0..count-1], which must be valid record IDs.  The caller
// checked that gen may read records in this process.
void gatherCopies(const GenerationPtr &gen, int typenum, const int32_t *ids, Py_ssize_t count,
                  py::object *inputs, py::object *outputs);

// Records of a dataset file (open as fd in the file service, record 0 at
// dataOff, recWords words a record) read by position in one call of the
// file service: record records[i]'s first ib bytes after its flag word to
// in + k * ib and the ob bytes after them to out + k * ob, k being slots[i]
// (i when slots is null).  The records must be record numbers of the file.
// 0, or DIO_ERR_READ with *failed the index i of the first record not read
// whole.
int32_t readFileRecords(int32_t fd, int64_t dataOff, int32_t recWords, const int64_t *records,
                        const int32_t *slots, size_t n, char *in, size_t ib, char *out, size_t ob, size_t *failed);

// A batch's bytes above which the gather runs with the GIL released: below
// it, releasing and taking the GIL back costs more than the copy.
constexpr size_t kReleaseBytes = 16 << 10;

// The copy loops over fetch(i, &inputs, &outputs), which gives the library's
// pointers to record i of the batch and its status.  copyEach copies each
// record right after its fetch (file mode: the pointers last until the
// next fetch); copyAhead fetches a few records ahead of the copy and
// prefetches them (memory: the records of a shuffled batch are random
// places of a block too big for the caches).  0, or the status of the
// failed fetch with *failed its index.
template <typename Fetch>
int32_t copyEach(Fetch fetch, size_t n, char *in, size_t ib, char *out, size_t ob, size_t *failed) {
  for (size_t i = 0; i < n; ++i) {
    void *pi;
    float *po;
    const int32_t rc = fetch(i, &pi, &po);
    if (rc != DIO_OK) {
      *failed = i;
      return rc;
    }
    std::memcpy(in + i * ib, pi, ib);
    std::memcpy(out + i * ob, po, ob);
  }
  return DIO_OK;
}

template <typename Fetch>
int32_t copyAhead(Fetch fetch, size_t n, char *in, size_t ib, char *out, size_t ob, size_t *failed) {
  constexpr size_t kAhead = 8;
  const char *aheadIn[kAhead];
  const char *aheadOut[kAhead];
  for (size_t i = 0; i < n + kAhead; ++i) {
    if (i >= kAhead) {  // copy record i - kAhead before its slot takes record i
      const size_t k = i - kAhead;
      std::memcpy(in + k * ib, aheadIn[k % kAhead], ib);
      std::memcpy(out + k * ob, aheadOut[k % kAhead], ob);
    }
    if (i < n) {
      void *pi;
      float *po;
      const int32_t rc = fetch(i, &pi, &po);
      if (rc != DIO_OK) {
        *failed = i;
        return rc;
      }
      __builtin_prefetch(pi);
      __builtin_prefetch(reinterpret_cast<const char *>(po) + ob - 1);
      aheadIn[i % kAhead] = static_cast<const char *>(pi);
      aheadOut[i % kAhead] = reinterpret_cast<const char *>(po);
    }
  }
  return DIO_OK;
}

// Fresh arrays count x nInputs (typenum) and count x nOutputs (float32)
// into *inputs and *outputs, filled by copy(n, in, ib, out, ob, &failed)
// (a copy loop above) with m held, and the GIL released for a large batch.
// The status of the copy; *failed the index of the record that failed.
template <typename Copy>
int32_t gatherInto(std::mutex &m, int typenum, int nInputs, int nOutputs, Py_ssize_t count, py::object *inputs,
                   py::object *outputs, size_t *failed, Copy copy) {
  const size_t ib = 4 * static_cast<size_t>(nInputs), ob = 4 * static_cast<size_t>(nOutputs);
  *inputs = freshArray(typenum, count, nInputs);
  *outputs = freshArray(kFloat32, count, nOutputs);
  char *in = static_cast<char *>(arrayData(*inputs));
  char *out = static_cast<char *>(arrayData(*outputs));
  const size_t n = static_cast<size_t>(count);
  Locked held(m);
  if (n * (ib + ob) <= kReleaseBytes) return copy(n, in, ib, out, ob, failed);
  py::gil_scoped_release released;
  return copy(n, in, ib, out, ob, failed);
}

}  // namespace qorv_py

#endif
