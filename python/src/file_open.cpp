#include "file_open.h"

#include <sys/stat.h>

#include <cerrno>

namespace qorv_py {

MH openForReading(const std::string &raw, OpenFailure *why) {
  struct stat st;
  if (::stat(raw.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why->code = DIO_ERR_OPEN;
    why->err = S_ISDIR(st.st_mode) ? EISDIR : 0;
    why->what = S_ISDIR(st.st_mode)    ? ""
                : S_ISFIFO(st.st_mode) ? "a FIFO, not a regular file"
                : S_ISSOCK(st.st_mode) ? "a socket, not a regular file"
                                       : "a device, not a regular file";
    return 0;
  }
  errno = 0;
  const MH h = mhDIOOpen(raw.c_str());
  if (h != 0) return h;
  const int first = errno;
  // mhDIOOpen gives no code: the header query tells a file that does not
  // open from one shorter than a header (or memory that ran out).
  errno = 0;
  const int32_t rc = eDIOGetHdr(raw.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
  const int second = errno;
  why->code = rc == DIO_ERR_READ ? rc : rc == DIO_OK ? DIO_ERR_NOMEM : DIO_ERR_OPEN;
  why->err = why->code == DIO_ERR_OPEN ? (second != 0 ? second : first) : 0;
  return 0;
}

int64_t fileSize(const std::string &raw) {
  struct stat st;
  return ::stat(raw.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void raiseOpenFailure(const std::string &raw, const std::string &shown, const OpenFailure &why) {
  if (why.code == DIO_ERR_READ) {
    const int64_t size = fileSize(raw);
    raiseCode(why.code, "opening " + shown + ": not a dataset file (" +
                            (size >= 0 ? std::to_string(size) + " bytes, " : std::string()) +
                            "fewer than the 44 of a dataset header)");
  }
  raiseCode(why.code, "opening " + shown + (why.what.empty() ? "" : ": " + why.what), why.err, raw);
}

std::string headerProblem(const DIOHdr &h) {
  if (h.magic != DIO_HDR_MAGIC) return "not a dataset file (its first bytes are not a dataset header)";
  if (h.nRecs < 0 || h.nIn < 0 || h.nOut < 0) return "a negative count in the header";
  if (static_cast<int64_t>(h.recWords) != 1 + static_cast<int64_t>(h.nIn) + h.nOut)
    return "rec_words is not 1 + n_in + n_out";
  if (static_cast<int64_t>(h.nRecs) * h.recWords * 4 > INT32_MAX) return "a data area past 2^31 - 1 bytes";
  return "";
}

void raiseReadFailure(int32_t code, const std::string &doing, const std::string &raw, const DIOHdr &h) {
  const std::string problem = headerProblem(h);
  if (!problem.empty()) raiseCode(DIO_ERR_READ, doing + ": " + problem);
  if (code == DIO_ERR_READ) {
    const int64_t size = fileSize(raw);
    const int64_t needed = static_cast<int64_t>(h.dataOff) + static_cast<int64_t>(h.nRecs) * h.recWords * 4;
    if (size >= 0 && size < needed)
      raiseCode(code, doing + ": the file ends before its records (" + std::to_string(size) + " bytes; its " +
                          std::to_string(h.nRecs) + " records need " + std::to_string(needed) + ")");
  }
  raiseCode(code, doing);
}

}  // namespace qorv_py
