#include "open_set.h"

#include <filesystem>
#include <system_error>

#include "dtio_import/set_output.h"
#include "report.h"

namespace dtio_tool {
namespace fs = std::filesystem;

bool namesSet(const std::string &path) {
  std::error_code ec;
  fs::path p(path);
  if (fs::is_directory(p, ec)) {
    // A trailing separator leaves an empty filename.
    const std::string name = (p.has_filename() ? p : p.parent_path()).filename().string();
    const std::string suffix = ".dioset";
    return fs::exists(p / kManifestFile, ec) ||
           (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
  }
  return p.filename() == kManifestFile;
}

bool OpenSet::names(Metadata &m, std::string &problem) const {
  return readMetadataFile(folder + "/" + kSetNamesFile, nIn, nOut, records, m, problem);
}

int openSet(const std::string &path, OpenSet &s, bool outsideLinks) {
  char err[1024] = "";
  const int32_t rc = eDIOSetOpenWith(path.c_str(), outsideLinks ? DIOSET_OUTSIDE_LINKS : 0, &s.set, err,
                                     static_cast<int32_t>(sizeof err));
  if (rc != DIO_OK) {
    // The library's message names the shard, relative to the set, or the
    // path itself when the set cannot be read at all.
    const std::string why = err[0] ? std::string(err) : codeText(rc);
    if (why.compare(0, path.size() + 2, path + ": ") == 0) return fail(path, why.substr(path.size() + 2));
    return fail(path, why);
  }
  s.path = path;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    s.folder = path;
  } else {
    s.folder = fs::path(path).parent_path().string();
    if (s.folder.empty()) s.folder = ".";
  }
  while (s.folder.size() > 1 && (s.folder.back() == '/' || s.folder.back() == '\\')) s.folder.pop_back();
  const int32_t n = nDIOSetShards(s.set);
  s.records = lDIOSetNumRecs(s.set, -1);
  for (int k = 0; k < 4; ++k) s.lists[k] = lDIOSetNumRecs(s.set, k);
  for (int32_t k = 0; k < n; ++k) {
    ShardFile f;
    const char *name = nullptr;
    eDIOSetShardInfo(s.set, k, &name, &f.firstId, &f.nRecs);
    eDIOSetShardHeader(s.set, k, &f.facts.hdr, &f.facts.size);
    completeFacts(f.facts);
    f.name = name;
    f.path = s.folder + "/" + f.name;
    s.bytes += f.facts.size;
    s.shards.push_back(f);
  }
  const DIOHdr &first = s.shards.front().facts.hdr;
  s.nIn = first.nIn;
  s.nOut = first.nOut;
  s.recWords = first.recWords;
  s.tag = first.tag;
  return kExitOk;
}

int verifySet(const OpenSet &s, int32_t *verified) {
  const int32_t rc = eDIOSetVerify(s.set, -1, verified);
  return rc == DIO_OK ? kExitOk : failOnSet(s, rc);
}

int eachRecord(const OpenSet &s, const std::function<int(uint32_t *, int64_t)> &each) {
  std::vector<uint32_t> record(static_cast<size_t>(s.recWords));
  for (int64_t id = 0; id < s.records; ++id) {
    const int32_t rc = eDIOSetReadRec(s.set, id, record.data());
    if (rc != DIO_OK) return failOnSet(s, rc);
    if (int status = each(record.data(), id)) return status;
  }
  return kExitOk;
}

int failOnSet(const OpenSet &s, int32_t code) {
  const std::string why = vpDIOSetError(s.set);
  return why.empty() ? failCode(s.path, code) : fail(s.path, why);
}

}  // namespace dtio_tool
