#include "gather.h"

#include <cstring>

#include "arrays.h"

namespace qorv_py {

namespace {

// A batch's bytes above which the gather runs with the GIL released: below
// it, releasing and taking the GIL back costs more than the copy.
constexpr size_t kReleaseBytes = 16 << 10;

// How far ahead of the copy a record is fetched: the records of a shuffled
// batch are random places of a block too big for the caches.
constexpr size_t kAhead = 8;

int32_t gatherFromFile(DIO *dio, const int32_t *ids, size_t n, char *in, size_t ib, char *out, size_t ob,
                       size_t *failed) {
  for (size_t i = 0; i < n; ++i) {
    void *pi;
    float *po;
    const int32_t rc = eDIODataByID(dio, ids[i], &pi, &po);
    if (rc != DIO_OK) {
      *failed = i;
      return rc;
    }
    std::memcpy(in + i * ib, pi, ib);
    std::memcpy(out + i * ob, po, ob);
  }
  return DIO_OK;
}

// In memory the library only hands out addresses: ask for them a few
// records ahead and fetch those records while copying earlier ones.
int32_t gatherFromMemory(DIO *dio, const int32_t *ids, size_t n, char *in, size_t ib, char *out, size_t ob,
                         size_t *failed) {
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
      const int32_t rc = eDIODataByID(dio, ids[i], &pi, &po);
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

}  // namespace

void gatherCopies(const GenerationPtr &gen, int typenum, const int32_t *ids, Py_ssize_t count,
                  py::object *inputs, py::object *outputs) {
  const size_t ib = 4 * static_cast<size_t>(gen->nInputs()), ob = 4 * static_cast<size_t>(gen->nOutputs());
  *inputs = freshArray(typenum, count, gen->nInputs());
  *outputs = freshArray(kFloat32, count, gen->nOutputs());
  char *in = static_cast<char *>(arrayData(*inputs));
  char *out = static_cast<char *>(arrayData(*outputs));
  const size_t n = static_cast<size_t>(count);
  auto run = gen->inMemory() ? gatherFromMemory : gatherFromFile;
  int32_t rc;
  size_t failed = 0;
  {
    Locked held(*gen);
    if (n * (ib + ob) > kReleaseBytes) {
      py::gil_scoped_release released;
      rc = run(gen->dio(), ids, n, in, ib, out, ob, &failed);
    } else {
      rc = run(gen->dio(), ids, n, in, ib, out, ob, &failed);
    }
  }
  if (rc != DIO_OK) raiseCode(rc, "reading record " + std::to_string(ids[failed]) + " of " + gen->path());
}

}  // namespace qorv_py
