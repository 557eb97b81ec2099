#include "shared_region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qorv_py {

namespace {

[[noreturn]] void raiseErrno(const char *what) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, what);
  throw py::error_already_set();
}

// A descriptor of a fresh, nameless file for shared memory.
int anonymousFile() {
#if defined(__linux__)
  const int memfd = memfd_create("qorv_dtio", MFD_CLOEXEC);
  if (memfd >= 0 || errno != ENOSYS) return memfd;
#endif
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
  std::string name = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/qorv_dtio.XXXXXX";
  const int fd = mkstemp(&name[0]);
  if (fd >= 0) {
    unlink(name.c_str());  // nothing is left behind, whoever dies
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return fd;
}

}  // namespace

SharedRegion::SharedRegion(size_t bytes) : size_(bytes), writable_(true) {
  fd_ = anonymousFile();
  if (fd_ < 0) raiseErrno("shared memory");
  if (bytes > 0) {
    if (ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
      const int e = errno;
      close(fd_);
      fd_ = -1;
      errno = e;
      raiseErrno("shared memory");
    }
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
      const int e = errno;
      close(fd_);
      fd_ = -1;
      errno = e;
      raiseErrno("shared memory");
    }
    data_ = static_cast<char *>(p);
  }
}

SharedRegion::SharedRegion(int fd, size_t bytes, bool writable) : size_(bytes), writable_(writable) {
  if (bytes == 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0) raiseErrno("shared memory");
  if (static_cast<uint64_t>(st.st_size) < bytes)
    throw py::value_error("shared memory: the descriptor holds " + std::to_string(st.st_size) + " bytes, not " +
                          std::to_string(bytes));
  void *p = mmap(nullptr, bytes, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) raiseErrno("shared memory");
  data_ = static_cast<char *>(p);
}

SharedRegion::~SharedRegion() {
  if (data_ != nullptr) munmap(data_, size_);
  closeFd();
}

void SharedRegion::closeFd() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void bindSharedRegion(py::module_ &m) {
  py::class_<SharedRegion, std::shared_ptr<SharedRegion>>(
      m, "SharedRegion", py::buffer_protocol(),
      "Memory mapped by several processes: SharedRegion(size) makes one, SharedRegion.map(fd, size) maps one.")
      .def(py::init([](int64_t size) {
             if (size < 0) throw py::value_error("SharedRegion: size must not be negative");
             return std::make_shared<SharedRegion>(static_cast<size_t>(size));
           }),
           py::arg("size"))
      .def_static(
          "map",
          [](int fd, int64_t size, bool writable) {
            if (size < 0) throw py::value_error("SharedRegion.map: size must not be negative");
            return std::make_shared<SharedRegion>(fd, static_cast<size_t>(size), writable);
          },
          py::arg("fd"), py::arg("size"), py::arg("writable") = false)
      .def_property_readonly("size", [](const SharedRegion &r) { return r.size(); })
      .def_property_readonly("fd", [](const SharedRegion &r) { return r.fd(); },
                             "the descriptor (-1 for a mapped region or after close_fd)")
      .def_property_readonly("address", [](const SharedRegion &r) { return reinterpret_cast<uintptr_t>(r.data()); })
      .def("close_fd", &SharedRegion::closeFd, "close the descriptor; the mapping stays")
      .def_buffer([](SharedRegion &r) {
        return py::buffer_info(r.data(), 1, py::format_descriptor<uint8_t>::format(), 1,
                               {static_cast<py::ssize_t>(r.size())}, {1}, !r.writable());
      });
}

}  // namespace qorv_py
