// dtio shard: one dataset file split into a set of shards of at most a
// given size, the records and flag words as they are.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "commands.h"
#include "dtio_import/file_limits.h"
#include "dtio_import/metadata.h"
#include "dtio_import/set_output.h"
#include "host/qorv_file.h"
#include "open_dataset.h"
#include "report.h"
#include "tool_hooks.h"

namespace dtio_tool {

int runShard(const Args &args) {
  const std::string &in = args.positional[0], &out = args.positional[1];
  int64_t shardBytes = 0;
  if (!args.has("shard-size") || !parseByteSize(args.value("shard-size"), shardBytes))
    return usageError("shard", "--shard-size takes a number of bytes, with K, M or G for 2^10, 2^20, 2^30");
  FileFacts facts;
  MH h;
  if (int status = openDataset(in, facts, h)) return status;
  const DIOHdr &hdr = facts.hdr;
  if (!facts.shapeOk || hdr.nRecs < 0 || facts.truncated() || facts.tooLarge())
    return closeDataset(in, h, failOnDataset(in, facts, DIO_ERR_READ));
  const int64_t perShard = recordsPerShard(shardBytes, hdr.recWords);
  if (perShard < 1) {
    eDIOClose(h);
    return usageError("shard", noRecordFits(shardBytes, hdr.recWords));
  }

  ToolHooks hooks;
  SetOutput set(out, hdr.nIn, hdr.nOut, hdr.tag, perShard, hooks, !args.has("no-sync"));
  ImportFailure failure;
  if (!set.begin(args.has("force"), failure)) return closeDataset(in, h, fail(failure.where, failure.what));
  // The records in blocks of about 1 MiB, read as the format lays them out
  // (one after another from byte 44) through a descriptor of their own.
  const int64_t recWords = hdr.recWords, perBlock = std::max<int64_t>(1, (int64_t{1} << 20) / (4 * recWords));
  std::vector<uint32_t> block(static_cast<size_t>(perBlock * recWords));
  const int32_t fd = nXDIOOpen(in.c_str(), XDIO_OPEN_READ, 0);
  if (fd < 0 || lXDIOSeek(fd, kHeaderBytes, XDIO_SEEK_SET) != kHeaderBytes) {
    if (fd >= 0) nXDIOClose(fd);
    set.abandon();
    return closeDataset(in, h, failCode(in, DIO_ERR_READ, "opening it for the records"));
  }
  int64_t dropped = 0;  // records with flag bits the library does not store
  hooks.writing(out, hdr.nRecs, facts.size >= (16 << 20));
  for (int64_t r = 0; r < hdr.nRecs;) {
    const int64_t n = std::min<int64_t>(perBlock, hdr.nRecs - r);
    const int32_t bytes = static_cast<int32_t>(4 * n * recWords);
    if (nXDIORead(fd, block.data(), bytes) != bytes) {
      nXDIOClose(fd);
      set.abandon();
      return closeDataset(in, h, failCode(in, DIO_ERR_READ, "records " + std::to_string(r) + " to " +
                                                                 std::to_string(r + n - 1)));
    }
    for (int64_t i = 0; i < n; ++i) dropped += (block[static_cast<size_t>(i * recWords)] & ~DIO_REC_MASK) != 0;
    std::string what;
    if (!set.putRecords(block.data(), n, r, what)) {
      nXDIOClose(fd);
      set.abandon();
      return closeDataset(in, h, fail(out, what));
    }
    if ((r / perBlock) % 16 == 0) hooks.written(r);
    r += n;
  }
  nXDIOClose(fd);
  hooks.writingDone();
  // The names import kept beside the file go into the set's folder.
  Metadata names;
  std::string problem;
  const bool named = readMetadata(in, hdr.nIn, hdr.nOut, hdr.nRecs, names, problem);
  if (!set.finish(named ? &names : nullptr, failure)) return closeDataset(in, h, fail(failure.where, failure.what));
  if (dropped > 0)
    note(plural(dropped, "record") + " carried flag bits the library does not store (0x8, 0x80, 0x200 up): "
         "dropped in the set");
  note("wrote " + out + ": " + plural(hdr.nRecs, "record") + " in " + plural(set.shards(), "shard") +
       " of at most " + plural(perShard, "record"));
  return closeDataset(in, h, kExitOk);
}

}  // namespace dtio_tool
