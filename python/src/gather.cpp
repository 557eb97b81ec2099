#include "gather.h"

#include "arrays.h"

namespace qorv_py {

void gatherCopies(const GenerationPtr &gen, int typenum, const int32_t *ids, Py_ssize_t count,
                  py::object *inputs, py::object *outputs) {
  const size_t ib = 4 * static_cast<size_t>(gen->nInputs()), ob = 4 * static_cast<size_t>(gen->nOutputs());
  *inputs = freshArray(typenum, count, gen->nInputs());
  *outputs = freshArray(kFloat32, count, gen->nOutputs());
  char *in = static_cast<char *>(arrayData(*inputs));
  char *out = static_cast<char *>(arrayData(*outputs));
  const size_t n = static_cast<size_t>(count);
  DIO *dio = gen->dio();
  auto fetch = [dio, ids](size_t i, void **pi, float **po) { return eDIODataByID(dio, ids[i], pi, po); };
  auto run = [&](size_t *failed) {
    return gen->inMemory() ? copyAhead(fetch, n, in, ib, out, ob, failed) : copyEach(fetch, n, in, ib, out, ob, failed);
  };
  int32_t rc;
  size_t failed = 0;
  {
    Locked held(*gen);
    if (n * (ib + ob) > kReleaseBytes) {
      py::gil_scoped_release released;
      rc = run(&failed);
    } else {
      rc = run(&failed);
    }
  }
  if (rc != DIO_OK) raiseCode(rc, "reading record " + std::to_string(ids[failed]) + " of " + gen->path());
}

}  // namespace qorv_py
