#include "gather.h"

#include <vector>

#include "host/qorv_file.h"

namespace qorv_py {

int32_t readFileRecords(int32_t fd, int64_t dataOff, int32_t recWords, const int64_t *records,
                        const int32_t *slots, size_t n, char *in, size_t ib, char *out, size_t ob, size_t *failed) {
  // Record r's words after its flag word, as the format lays them out.
  const int64_t recordBytes = 4 * static_cast<int64_t>(recWords);
  const int64_t first = dataOff + 4;
  std::vector<int64_t> positions(n);
  for (size_t i = 0; i < n; ++i) positions[i] = first + records[i] * recordBytes;
  const int32_t got = nXDIOReadBatch(fd, positions.data(), slots, static_cast<int32_t>(n), static_cast<int32_t>(ib + ob),
                                     static_cast<int32_t>(ib), in, out);
  if (got >= 0 && static_cast<size_t>(got) == n) return DIO_OK;
  *failed = got < 0 ? 0 : static_cast<size_t>(got);
  return DIO_ERR_READ;
}

void gatherCopies(const GenerationPtr &gen, int typenum, const int32_t *ids, Py_ssize_t count,
                  py::object *inputs, py::object *outputs) {
  DIO *dio = gen->dio();
  const bool memory = gen->inMemory();
  size_t failed = 0;
  int32_t rc;
  if (!memory && gen->selected().empty()) {
    // Straight from the file service, the batch in one call.
    const std::vector<int64_t> records(ids, ids + count);
    rc = gatherInto(gen->lock(), typenum, gen->nInputs(), gen->nOutputs(), count, inputs, outputs, &failed,
                    [&](size_t n, char *in, size_t ib, char *out, size_t ob, size_t *at) {
                      return readFileRecords(dio->fd, dio->hdr.dataOff, dio->hdr.recWords, records.data(), nullptr, n, in, ib, out, ob, at);
                    });
  } else {
    auto fetch = [dio, ids](size_t i, void **pi, float **po) { return eDIODataByID(dio, ids[i], pi, po); };
    rc = gatherInto(gen->lock(), typenum, gen->nInputs(), gen->nOutputs(), count, inputs, outputs, &failed,
                    [&](size_t n, char *in, size_t ib, char *out, size_t ob, size_t *at) {
                      return memory ? copyAhead(fetch, n, in, ib, out, ob, at) : copyEach(fetch, n, in, ib, out, ob, at);
                    });
  }
  if (rc != DIO_OK) raiseCode(rc, "reading record " + std::to_string(ids[failed]) + " of " + gen->path());
}

}  // namespace qorv_py
