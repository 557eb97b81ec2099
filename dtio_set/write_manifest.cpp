// eDIOSetWriteManifest: the manifest of shard files already written, put in
// place atomically (a temporary file renamed over manifest.json).
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#endif

#include "dtio_set/set_internal.h"
#include "host/qorv_file.h"

namespace {

using dtio_set::Manifest;
using dtio_set::ShardEntry;

// Hands the code back so that an error path can fill the caller's message and return in one
// statement.
int32_t fail(int32_t code, const std::string &msg, char *err, int32_t errSize) {
  dtio_set::copyMessage(msg, err, errSize);
  return code;
}

// rename() over an existing file is atomic on POSIX; Windows needs the
// replace flag.
bool replaceFile(const std::string &from, const std::string &to) {
#if defined(_WIN32)
  // Write-through makes the call wait until the move has reached the disk.
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

int32_t writeText(const std::string &path, const std::string &text, bool sync) {
  int32_t fd = nXDIOOpen(path.c_str(), XDIO_OPEN_CREATE, 0);
  if (fd < 0) return DIO_ERR_WRITE;
  bool ok = text.size() <= static_cast<size_t>(INT32_MAX) &&
            nXDIOWrite(fd, text.data(), static_cast<int32_t>(text.size())) == static_cast<int32_t>(text.size());
  if (ok && sync) ok = nXDIOSync(fd) == 0;
  ok = nXDIOClose(fd) == 0 && ok;
  return ok ? DIO_OK : DIO_ERR_WRITE;
}

// The data of the file relative beneath dir on the device (Windows flushes
// only a handle open for writing).
bool syncShard(const char *dir, const std::string &relative) {
#if defined(_WIN32)
  const int32_t fd = nXDIOOpen(dtio_set::joinPath(dir, relative).c_str(), XDIO_OPEN_UPDATE, 0);
#else
  const int32_t fd = nXDIOOpenIn(dir, relative.c_str(), 0);
#endif
  if (fd < 0) return false;
  const bool synced = nXDIOSync(fd) == 0;
  return nXDIOClose(fd) == 0 && synced;
}

int32_t writeManifest(const char *dir, const char *const *shardNames, int32_t nShards, const uint32_t *fileCrcs,
                      int32_t flags, char *err, int32_t errSize) {
  if (!dir || !shardNames) return fail(DIO_ERR_ARG, "null folder or shard names", err, errSize);
  if ((flags & ~DIOSET_SYNC) != 0) return fail(DIO_ERR_ARG, "unknown flags", err, errSize);
  if (nShards < 1 || nShards > DIOSET_MAX_SHARDS)
    return fail(DIO_ERR_ARG, "a set holds 1 to " + std::to_string(DIOSET_MAX_SHARDS) + " shards", err, errSize);
  Manifest m;
  m.shards.resize(static_cast<size_t>(nShards));
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, size_t>> ids(static_cast<size_t>(nShards));
  for (int32_t k = 0; k < nShards; ++k) {
    ShardEntry &e = m.shards[static_cast<size_t>(k)];
    std::string why;
    if (!shardNames[k]) return fail(DIO_ERR_ARG, "shard " + std::to_string(k) + ": null name", err, errSize);
    e.path = shardNames[k];
    if (!dtio_set::relativePathOk(e.path, why)) return fail(DIO_ERR_ARG, why, err, errSize);
    for (int32_t j = 0; j < k; ++j)
      if (m.shards[static_cast<size_t>(j)].path == e.path)
        return fail(DIO_ERR_ARG, e.path + ": shard named twice", err, errSize);
    dtio_set::ShardProbe p;
    dtio_set::HeldFd f;
    int32_t rc = dtio_set::openIn(dir, e.path, 0, &f.fd, why);
    if (rc == DIO_OK) rc = dtio_set::probeShard(f.fd, p, why);
    if (rc != DIO_OK) return fail(rc, e.path + ": " + why, err, errSize);
    if (!dtio_set::headerSane(p.hdr, why)) return fail(DIO_ERR_READ, e.path + ": " + why, err, errSize);
    int64_t needed = 44 + static_cast<int64_t>(p.hdr.nRecs) * p.hdr.recWords * 4;
    if (p.bytes < needed)
      return fail(DIO_ERR_READ,
                  e.path + ": size " + std::to_string(p.bytes) + " bytes, its header's records need " +
                      std::to_string(needed),
                  err, errSize);
    if (fileCrcs != nullptr) {
      e.fileCrc = fileCrcs[k];  // its writer's, computed as it wrote the bytes
    } else {
      rc = dtio_set::wholeCrc(f.fd, p.bytes, &e.fileCrc, why);
      if (rc != DIO_OK) return fail(rc, e.path + ": " + why, err, errSize);
    }
    e.hasFileCrc = true;
    ids[static_cast<size_t>(k)] = {{p.id.volume, p.id.index}, static_cast<size_t>(k)};
    if (k == 0) {
      m.nIn = p.hdr.nIn;
      m.nOut = p.hdr.nOut;
    } else if (m.nIn != p.hdr.nIn || m.nOut != p.hdr.nOut) {
      return fail(DIO_ERR_ARG,
                  e.path + ": nIn " + std::to_string(p.hdr.nIn) + ", nOut " + std::to_string(p.hdr.nOut) +
                      ", the first shard has " + std::to_string(m.nIn) + ", " + std::to_string(m.nOut),
                  err, errSize);
    }
    e.records = p.hdr.nRecs;
    for (int j = 0; j < 3; ++j) e.lists[j] = p.hdr.nSet[j];
    e.bytes = p.bytes;
    e.headerCrc = p.headerCrc;
    m.records += e.records;  // below 2^20 shards of below 2^31 records: no overflow
    for (int j = 0; j < 3; ++j) m.lists[j] += e.lists[j];
  }
  std::sort(ids.begin(), ids.end());
  for (size_t k = 1; k < ids.size(); ++k)
    if (ids[k].first == ids[k - 1].first)
      return fail(DIO_ERR_ARG,
                  m.shards[std::min(ids[k].second, ids[k - 1].second)].path + " and " +
                      m.shards[std::max(ids[k].second, ids[k - 1].second)].path + " are the same file",
                  err, errSize);
  const bool sync = (flags & DIOSET_SYNC) != 0;
  if (sync) {
    for (const ShardEntry &e : m.shards)
      if (!syncShard(dir, e.path))
        return fail(DIO_ERR_WRITE, e.path + ": could not be synced to the device", err, errSize);
    if (nXDIOSyncFolder(dir) != 0) return fail(DIO_ERR_WRITE, "the folder could not be synced", err, errSize);
  }
  std::string finalPath = dtio_set::joinPath(dir, "manifest.json");
  std::string tmpPath = dtio_set::joinPath(dir, ".manifest.json.tmp");
  if (writeText(tmpPath, dtio_set::formatManifest(m), sync) != DIO_OK) {
    std::remove(tmpPath.c_str());
    return fail(DIO_ERR_WRITE, "manifest.json: the temporary file could not be written", err, errSize);
  }
  if (!replaceFile(tmpPath, finalPath)) {
    std::remove(tmpPath.c_str());
    return fail(DIO_ERR_WRITE, "manifest.json: could not be renamed into place", err, errSize);
  }
  if (sync && nXDIOSyncFolder(dir) != 0)
    return fail(DIO_ERR_WRITE, "manifest.json: renamed, but the folder could not be synced", err, errSize);
  dtio_set::copyMessage("", err, errSize);
  return DIO_OK;
}

}  // namespace

extern "C" DIOSET_API int32_t eDIOSetWriteManifest(const char *dir, const char *const *shardNames,
                                                   int32_t nShards, char *err, int32_t errSize) {
  return writeManifest(dir, shardNames, nShards, nullptr, 0, err, errSize);
}

extern "C" DIOSET_API int32_t eDIOSetWriteManifestWith(const char *dir, const char *const *shardNames,
                                                       int32_t nShards, const uint32_t *fileCrcs, int32_t flags,
                                                       char *err, int32_t errSize) {
  return writeManifest(dir, shardNames, nShards, fileCrcs, flags, err, errSize);
}
