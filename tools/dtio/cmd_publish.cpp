// dtio publish: a set copied to a folder or a file:// URL where readers
// fetch it, shards first and the manifest last, each file under a
// temporary name renamed into place, so that a reader never sees a manifest
// naming a shard that is not complete.
#include <filesystem>
#include <string>
#include <system_error>

#include "commands.h"
#include "open_set.h"
#include "report.h"

namespace dtio_tool {
namespace {

namespace fs = std::filesystem;

// src copied to dst through a temporary name beside it.
bool copyInto(const fs::path &src, const fs::path &dst, std::string &why) {
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  const fs::path temp = dst.parent_path() / ("." + dst.filename().string() + ".publishing");
  if (!ec) fs::copy_file(src, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temp, dst, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    why = dst.string() + ": " + ec.message();
  }
  return !ec;
}

// The folder a destination names: a path, or a file:// URL of one.
bool destinationFolder(const std::string &dest, std::string &folder) {
  const std::string scheme = "file://";
  if (dest.compare(0, scheme.size(), scheme) == 0) {
    folder = dest.substr(scheme.size());
    return !folder.empty() && folder[0] == '/';
  }
  if (dest.find("://") != std::string::npos) return false;
  folder = dest;
  return true;
}

}  // namespace

int runPublish(const Args &args) {
  const std::string &in = args.positional[0], &dest = args.positional[1];
  std::string folder;
  if (!destinationFolder(dest, folder))
    return fail(dest, "dtio publishes to a folder or a file:// URL (file:///absolute/path); for other URLs "
                      "(s3://, gs://, ...) use: python3 -m qorv_dtio publish SET URL");
  OpenSet s;
  if (int status = openSet(in, s, args.has(kOutsideLinksOption))) return status;
  // Every shard read whole against its CRC-32C: what is published is the set.
  if (int status = verifySet(s)) return status;
  const fs::path to(folder), from(s.folder.empty() ? "." : s.folder);
  std::error_code ec;
  if (fs::exists(to / "manifest.json", ec) && !args.has("force"))
    return fail(dest, "holds a set already (manifest.json; --force replaces it)");
  std::string why;
  for (const ShardFile &shard : s.shards)
    if (!copyInto(from / shard.name, to / shard.name, why)) return fail(dest, why);
  if (fs::is_regular_file(from / "names.json", ec) && !copyInto(from / "names.json", to / "names.json", why))
    return fail(dest, why);
  if (!copyInto(from / "manifest.json", to / "manifest.json", why)) return fail(dest, why);
  return kExitOk;
}

}  // namespace dtio_tool
