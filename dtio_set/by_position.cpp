// Shards that the core cannot set up (a shard of list 2 only, or one
// without records): records read by position, the selection applied here.
#include <string>

#include "dtio_set/set_internal.h"

namespace dtio_set {

int32_t openOnly(DIOShard &s, const uint32_t *selection, int32_t nIn, std::string &why,
                 const std::vector<uint8_t> *listBits) {
  s.openedOnly = true;
  s.inMemory = false;
  // The core's set-up, which checks that the file holds its records, did not
  // run: a header may promise records of any length the file cannot hold.
  const int64_t recWords = s.dio->hdr.recWords;
  const int64_t needed = 44 + static_cast<int64_t>(s.entry.records) * recWords * 4;
  if (s.entry.records > 0 && (recWords <= 0 || needed > s.entry.bytes)) {
    why = s.entry.path + ": size " + std::to_string(s.entry.bytes) + " bytes, its header's records need " +
          std::to_string(needed);
    return DIO_ERR_READ;
  }
  // The scratch record only for a shard that has records: a header alone
  // (nRecs 0) may give any recWords.
  s.rec.assign(static_cast<size_t>(s.dio->hdr.nRecs > 0 && s.dio->hdr.recWords > 0 ? s.dio->hdr.recWords : 1), 0);
  for (std::vector<int32_t> &l : s.list) l.clear();
  s.selection.clear();
  if (selection && nIn > 0) {
    s.selection.assign(selection, selection + ((nIn - 1) >> 5) + 1);
    bool any = false;
    for (int32_t i = 0; i < nIn && !any; ++i) any = (selection[i >> 5] >> (i & 31)) & 1u;
    if (!any) s.selection.clear();
  }
  // The bits as the core's set-up read them, or read from the file now.
  const bool given = listBits != nullptr && static_cast<int64_t>(listBits->size()) == s.entry.records;
  if (given) {
    for (int32_t r = 0; r < s.entry.records; ++r)
      for (int k = 0; k < 3; ++k)
        if ((*listBits)[static_cast<size_t>(r)] & (1u << k)) s.list[k].push_back(r);
  }
  for (int32_t r = 0; !given && r < s.entry.records; ++r) {
    int32_t rc = eDIOReadRec(s.h, s.rec.data(), r);
    if (rc != DIO_OK) {
      why = s.entry.path + ": record " + std::to_string(r) + ": " + codeText(rc);
      return rc;
    }
    for (int k = 0; k < 3; ++k)
      if (s.rec[0] & (1u << k)) s.list[k].push_back(r);
  }
  for (int k = 0; k < 3; ++k)
    if (static_cast<int64_t>(s.list[k].size()) != s.entry.lists[k]) {
      why = s.entry.path + ": its records' list bits disagree with its header";
      return DIO_ERR_READ;
    }
  return DIO_OK;
}

int32_t readByPosition(DIOShard &s, int32_t nIn, int32_t r, void **inputs, float **outputs) {
  if (!s.h) return DIO_ERR_OPEN;  // an absent shard of a partial set
  int32_t rc = eDIOReadRec(s.h, s.rec.data(), r);
  if (rc != DIO_OK) return rc;
  uint32_t *in = s.rec.data() + 1;
  if (!s.selection.empty()) {  // kept inputs to the front, ascending
    int32_t j = 0;
    for (int32_t i = 0; i < nIn; ++i)
      if ((s.selection[static_cast<size_t>(i >> 5)] >> (i & 31)) & 1u) in[j++] = in[i];
  }
  if (inputs) *inputs = in;
  if (outputs) *outputs = reinterpret_cast<float *>(in + nIn);
  return DIO_OK;
}

}  // namespace dtio_set
