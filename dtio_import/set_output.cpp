#include "dtio_import/set_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "dtio_import/codes.h"
#include "dtio_import/file_limits.h"
#include "dtio_import/temp_files.h"
#include "dtio_set/dtio_set.h"
#include "host/qorv_file.h"

#if defined(__linux__)
#include <fcntl.h>  // AT_FDCWD
#endif

namespace dtio_tool {
namespace fs = std::filesystem;

std::string shardFileName(int64_t k) {
  char name[40];
  std::snprintf(name, sizeof name, "part-%05lld.dio", static_cast<long long>(k));
  return name;
}

bool parseByteSize(const std::string &text, int64_t &bytes) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 18) return false;
  int64_t unit = 1;
  const std::string suffix = text.substr(digits);
  if (suffix == "K" || suffix == "k") unit = int64_t{1} << 10;
  else if (suffix == "M" || suffix == "m") unit = int64_t{1} << 20;
  else if (suffix == "G" || suffix == "g") unit = int64_t{1} << 30;
  else if (!suffix.empty()) return false;
  const int64_t n = std::stoll(text.substr(0, digits));
  if (n <= 0 || n > INT64_MAX / unit) return false;
  bytes = n * unit;
  return true;
}

int64_t recordsPerShard(int64_t maxBytes, int32_t recWords) {
  const int64_t record = 4 * static_cast<int64_t>(recWords);
  const int64_t limit = maxBytes < kMaxFileBytes ? maxBytes : kMaxFileBytes;
  return limit <= kHeaderBytes ? 0 : (limit - kHeaderBytes) / record;
}

std::string noRecordFits(int64_t maxBytes, int32_t recWords) {
  return "--shard-size " + std::to_string(maxBytes) + " bytes holds no record: a shard takes " +
         std::to_string(kHeaderBytes) + " header bytes and " + std::to_string(4 * static_cast<int64_t>(recWords)) +
         " bytes per record" + (maxBytes > kMaxFileBytes ? " (and stays below 2^31 bytes)" : "");
}

namespace {

bool isSetFolder(const fs::path &p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec)) && fs::is_regular_file(p / kManifestFile, ec);
}

// Exchanges two folders in one step where the system can, so that a reader
// of OUT sees the old set or the new one and nothing in between.
bool exchangeFolders(const std::string &a, const std::string &b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  (void)a;
  (void)b;
  return false;
#endif
}

}  // namespace

SetOutput::SetOutput(std::string out, int32_t nIn, int32_t nOut, int32_t tag, int64_t perShard,
                     ImportHooks &hooks, bool sync)
    : out_(std::move(out)), nIn_(nIn), nOut_(nOut), tag_(tag), perShard_(perShard), hooks_(hooks), sync_(sync) {
  // A trailing separator would put the temporaries inside OUT.
  while (out_.size() > 1 && (out_.back() == '/' || out_.back() == '\\')) out_.pop_back();
  temp_ = temporaryName(out_);
}

SetOutput::~SetOutput() {
  if (begun_ && !done_) abandon();
}

bool SetOutput::check(bool force, ImportFailure &failure) {
  std::error_code ec;
  auto status = fs::symlink_status(out_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    failure = {out_, "cannot look at it: " + ec.message()};
    return false;
  }
  if (fs::exists(status)) {
    if (!force) {
      failure = {out_, "exists already (--force replaces a set)"};
      return false;
    }
    // Only a set is replaced: never a plain file, nor a folder of other things.
    if (!isSetFolder(out_)) {
      failure = {out_, fs::is_directory(status) ? "is a folder without manifest.json, not a set: not replaced"
                                                : "is not a set folder: not replaced"};
      return false;
    }
    replace_ = true;
  }
  return true;
}

bool SetOutput::begin(bool force, ImportFailure &failure) {
  if (!check(force, failure)) return false;
  std::error_code ec;
  removeStaleTemporaries(out_, true);
  removeStaleTemporaries(out_ + ".old", true);
  hooks_.temporarySet(temp_);
  fs::remove_all(temp_, ec);  // our own, from an earlier import in this process
  if (!fs::create_directory(temp_, ec)) {
    failure = {out_, "cannot make the folder " + temp_ + ": " + (ec ? ec.message() : "it exists")};
    hooks_.temporariesGone();
    return false;
  }
  begun_ = true;
  return true;
}

bool SetOutput::openShard(std::string &what) {
  const std::string name = shardFileName(static_cast<int64_t>(names_.size()));
  const std::string path = temp_ + "/" + name;
  hooks_.shardsBegun(static_cast<int64_t>(names_.size()) + 1);
  char err[512] = "";
  const int32_t rc = eDIOSetShardBegin(path.c_str(), nIn_, nOut_, tag_, DIOSET_SHARD_CRC, &w_, err, sizeof err);
  if (rc != DIO_OK) {
    what = codeText(rc) + " (" + path + ": " + err + ")";
    return false;
  }
  names_.push_back(name);
  inShard_ = 0;
  return true;
}

bool SetOutput::put(uint32_t *words, int64_t index, std::string &what) { return putRecords(words, 1, index, what); }

bool SetOutput::putRecords(const uint32_t *words, int64_t count, int64_t index, std::string &what) {
  const int64_t recWords = 1 + static_cast<int64_t>(nIn_) + nOut_, recBytes = 4 * recWords;
  while (count > 0) {
    if (w_ != nullptr && inShard_ == perShard_ && !closeShard(what)) return false;
    if (w_ == nullptr && !openShard(what)) return false;
    const int64_t n = std::min(count, perShard_ - inShard_);
    const int32_t rc = eDIOSetShardPut(w_, n, words, recBytes, words + 1, recBytes,
                                       reinterpret_cast<const float *>(words + 1 + nIn_), recBytes);
    if (rc != DIO_OK) {
      what = codeText(rc) + " (writing record " + std::to_string(index) + " to " + names_.back() + ")";
      return false;
    }
    inShard_ += n;
    index += n;
    words += n * recWords;
    count -= n;
  }
  return true;
}

bool SetOutput::closeShard(std::string &what) {
  uint32_t crc = 0;
  char err[512] = "";
  const int32_t rc = eDIOSetShardEnd(w_, sync_ ? DIOSET_SYNC : 0, &crc, nullptr, err, sizeof err);
  w_ = nullptr;
  if (rc != DIO_OK) {
    what = codeText(rc) + " (" + temp_ + "/" + names_.back() + ": " + err + ")";
    return false;
  }
  crcs_.push_back(crc);
  return true;
}

bool SetOutput::finish(const Metadata *names, ImportFailure &failure) {
  std::string what;
  // A dataset without records still makes a set: one empty shard.
  if ((names_.empty() && !openShard(what)) || (w_ != nullptr && !closeShard(what))) {
    failure = {out_, what};
    abandon();
    return false;
  }
  if (names != nullptr && !writeMetadata(temp_ + "/" + kSetNamesFile, *names, what)) {
    failure = {out_ + "/" + kSetNamesFile, "cannot write it: " + what};
    abandon();
    return false;
  }
  std::vector<const char *> list;
  for (const std::string &n : names_) list.push_back(n.c_str());
  char err[512] = "";
  // The writers' CRCs: no shard is read again.
  const int32_t rc = eDIOSetWriteManifestWith(temp_.c_str(), list.data(), static_cast<int32_t>(list.size()),
                                              crcs_.data(), sync_ ? DIOSET_SYNC : 0, err,
                                              static_cast<int32_t>(sizeof err));
  if (rc != DIO_OK) {
    failure = {out_, codeText(rc) + " (writing the manifest: " + err + ")"};
    abandon();
    return false;
  }
  if (hooks_.fault("set-rename", EXDEV) || !moveIntoPlace(what)) {
    if (what.empty()) what = std::strerror(EXDEV);
    failure = {out_, "cannot move the finished set into place: " + what};
    abandon();
    return false;
  }
  done_ = true;
  if (sync_) {
    const fs::path parent = fs::path(out_).parent_path();
    if (nXDIOSyncFolder(parent.empty() ? "." : parent.string().c_str()) != 0) {
      failure = {out_, "written, but its folder's new name could not be synced to the device"};
      return false;
    }
  }
  return true;
}

bool SetOutput::moveIntoPlace(std::string &why) {
  std::error_code ec;
  if (!replace_) {
    fs::rename(temp_, out_, ec);
    if (ec) why = ec.message();
    if (!ec) hooks_.temporariesGone();
    return !ec;
  }
  if (exchangeFolders(temp_, out_)) {
    hooks_.temporariesGone();
    fs::remove_all(temp_, ec);  // now the old set
    return true;
  }
  // Two renames: between them OUT is missing for a moment, never partial.
  const std::string old = temporaryName(out_ + ".old");
  fs::rename(out_, old, ec);
  if (ec) {
    why = ec.message();
    return false;
  }
  fs::rename(temp_, out_, ec);
  if (ec) {
    why = ec.message();
    std::error_code ignored;
    fs::rename(old, out_, ignored);
    return false;
  }
  hooks_.temporariesGone();
  fs::remove_all(old, ec);
  return true;
}

void SetOutput::abandon() {
  if (w_ != nullptr) {
    vDIOSetShardAbort(w_);
    w_ = nullptr;
  }
  std::error_code ignored;
  if (begun_) fs::remove_all(temp_, ignored);
  begun_ = false;
  hooks_.temporariesGone();
}

}  // namespace dtio_tool
