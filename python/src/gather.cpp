/*
 * Copies records by ID for one generation: its lock, sizes and mode go to gatherInto, which
 * allocates the arrays and runs the copy loop that fits the mode.
 */
#include "gather.h"


namespace qorv_py {

void gatherCopies(const GenerationPtr &gen, int typenum, const int32_t *ids, Py_ssize_t count,
                  py::object *inputs, py::object *outputs) {
  DIO *dio = gen->dio();
  const bool memory = gen->inMemory();
  auto fetch = [dio, ids](size_t i, void **pi, float **po) { return eDIODataByID(dio, ids[i], pi, po); };
  size_t failed = 0;
  const int32_t rc = gatherInto(gen->lock(), typenum, gen->nInputs(), gen->nOutputs(), count, inputs, outputs,
                                &failed, [&](size_t n, char *in, size_t ib, char *out, size_t ob, size_t *at) {
                                  return memory ? copyAhead(fetch, n, in, ib, out, ob, at)
                                                : copyEach(fetch, n, in, ib, out, ob, at);
                                });
  // failed indexes ids, not records: with ids {7, 3, 9} and failed 1 the message names record 3.
  if (rc != DIO_OK) raiseCode(rc, "reading record " + std::to_string(ids[failed]) + " of " + gen->path());
}

}  // namespace qorv_py
