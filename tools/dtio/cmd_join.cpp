// dtio join: a set's records in global-ID order as one dataset file, where
// they fit one; written under a temporary name and renamed into place.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands.h"
#include "dtio_import/file_limits.h"
#include "dtio_import/metadata.h"
#include "dtio_import/temp_files.h"
#include "dtio_set/dtio_set.h"
#include "open_set.h"
#include "report.h"
#include "signal_cleanup.h"

namespace dtio_tool {
namespace {

namespace fs = std::filesystem;

// from renamed over to; where rename does not replace (Windows), to goes first.
bool moveOver(const std::string &from, const std::string &to, std::string &why) {
  // With an error_code, rename reports failure through ec instead of throwing, so the caller can
  // still clean up its temporary files.
  std::error_code ec;
  fs::rename(from, to, ec);
#if defined(_WIN32)
  // Only a regular file is removed to make way, never a directory. A failed removal is ignored
  // because the second rename then reports the reason.
  if (ec && fs::is_regular_file(to)) {
    std::error_code ignored;
    fs::remove(to, ignored);
    ec.clear();
    fs::rename(from, to, ec);
  }
#endif
  if (ec) why = ec.message();
  return !ec;
}

}  // namespace

int runJoin(const Args &args) {
  const std::string &in = args.positional[0], &out = args.positional[1];
  OpenSet s;
  if (int status = openSet(in, s, args.has(kOutsideLinksOption))) return status;
  const double bytes = static_cast<double>(kHeaderBytes) + 4.0 * s.recWords * static_cast<double>(s.records);
  if (bytes > static_cast<double>(kMaxFileBytes))
    return fail(in, plural(s.records, "record") + " of " + plural(s.recWords, "word") + " would take " +
                        std::to_string(static_cast<long long>(bytes)) +
                        " bytes: a dataset file holds at most 2147483647 (2 GiB - 1); the set cannot be joined");
  std::error_code ec;
  const auto status = fs::symlink_status(out, ec);
  if (fs::is_directory(status)) return fail(out, "is a directory");
  if (fs::exists(status) && !args.has("force")) return fail(out, "exists already (--force replaces it)");
  const std::string meta = metadataPath(out);
  removeStaleTemporaries(out);
  removeStaleTemporaries(meta);
  const std::string temp = temporaryName(out), metaTemp = temporaryName(meta);
  removeOnSignal(temp);
  removeOnSignal(metaTemp);
  auto abandon = [&](int code) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    fs::remove(metaTemp, ignored);
    keepOnSignal();
    return code;
  };
  DIOShardWriter *w = nullptr;
  char err[512] = "";
  if (eDIOSetShardBegin(temp.c_str(), s.nIn, s.nOut, s.tag, 0, &w, err, sizeof err) != DIO_OK)
    return abandon(fail(out, codeText(DIO_ERR_OPEN) + " (" + temp + ": " + err + ")"));  // "cannot be created: why"
  // Blocks of about 1 MiB of records, read in order from the files the set
  // checked, each shard against its CRC-32C as it goes (no pass of its own),
  // and written in large writes; a shard that fails its check fails the join
  // and the temporary goes, so nothing is named from a replaced shard.
  const int64_t recWords = s.recWords, perBlock = std::max<int64_t>(1, (int64_t{1} << 20) / (4 * recWords));
  std::vector<uint32_t> block(static_cast<size_t>(perBlock * recWords));
  int result = kExitOk;
  for (int64_t id = 0; id < s.records && result == kExitOk;) {
    const int64_t n = std::min<int64_t>(perBlock, s.records - id);
    int32_t rc = eDIOSetReadRecsWith(s.set, id, n, block.data(), DIOSET_VERIFY);
    if (rc != DIO_OK) {
      result = failOnSet(s, rc);
      break;
    }
    const int64_t stride = 4 * recWords;
    rc = eDIOSetShardPut(w, n, block.data(), stride, block.data() + 1, stride,
                         reinterpret_cast<const float *>(block.data() + 1 + s.nIn), stride);
    if (rc != DIO_OK) result = failCode(out, rc, "writing records " + std::to_string(id) + " on");
    id += n;
  }
  if (result != kExitOk) {
    vDIOSetShardAbort(w);
    return abandon(result);
  }
  if (eDIOSetShardEnd(w, 0, nullptr, nullptr, err, sizeof err) != DIO_OK)
    return abandon(fail(out, codeText(DIO_ERR_WRITE) + " (" + temp + ": " + err + ")"));
  Metadata names;
  std::string problem, why;
  const bool named = s.names(names, problem);
  if (named && !writeMetadata(metaTemp, names, why)) return abandon(fail(meta, "cannot write it: " + why));
  if (!moveOver(temp, out, why)) return abandon(fail(out, "cannot rename the joined dataset into place: " + why));
  if (named && !moveOver(metaTemp, meta, why)) {
    fs::remove(meta, ec);
    return abandon(fail(meta, "cannot rename it into place (" + why + "); " + out + " was written without it"));
  }
  if (!named) fs::remove(meta, ec);  // names of an older file do not describe this one
  keepOnSignal();
  note("wrote " + out + ": " + plural(s.records, "record") + " from " +
       plural(static_cast<int64_t>(s.shards.size()), "shard"));
  return kExitOk;
}

}  // namespace dtio_tool
