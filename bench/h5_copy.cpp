/*
 * Converts a dataset file into an HDF5 file with separate flags, inputs and outputs, and reads
 * that file back for one pass over the data. writeH5Copy maps the source and lets writeColumns cut
 * one range of columns at a time out of the records; H5ReadPass::run loads the three sets into new
 * buffers and hands them to handPass. The copy must exist before run is called, and the set names
 * and element types have to agree on both sides.
 */
#include "bench/h5_copy.h"

#include <fcntl.h>
#include <hdf5.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/harness.h"
#include "bench/limits.h"

namespace bench {

namespace {

// Writes columns [col, col + width) of every record of the mapped file as the
// 2-D dataset `name` (records x width) of element type `type`.
bool writeColumns(hid_t file, const char *name, hid_t type, const uint32_t *recs, const Dataset &ds,
                  int32_t col, int32_t width) {
  hsize_t dims[2] = {static_cast<hsize_t>(ds.records), static_cast<hsize_t>(width)};
  hid_t space = H5Screate_simple(2, dims, nullptr);
  hid_t set = H5Dcreate2(file, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  bool ok = set >= 0;
  constexpr int32_t kChunk = 8192;
  // Holds raw 32-bit words whatever the type, so output floats pass through as bits; file and
  // memory use the same type, so HDF5 converts nothing.
  std::vector<uint32_t> buf(static_cast<size_t>(kChunk) * width);
  for (int32_t r0 = 0; ok && r0 < ds.records; r0 += kChunk) {
    const int32_t n = ds.records - r0 < kChunk ? ds.records - r0 : kChunk;
    for (int32_t i = 0; i < n; ++i)
      for (int32_t c = 0; c < width; ++c)
        buf[static_cast<size_t>(i) * width + c] =
            recs[static_cast<size_t>(r0 + i) * ds.recWords + col + c];
    hsize_t start[2] = {static_cast<hsize_t>(r0), 0};
    hsize_t count[2] = {static_cast<hsize_t>(n), static_cast<hsize_t>(width)};
    hid_t mem = H5Screate_simple(2, count, nullptr);
    // The selection moves down the file to row r0, and mem has the same n x width shape, because
    // HDF5 needs equal element counts on both sides; the last chunk may be shorter.
    H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
    ok = H5Dwrite(set, type, mem, space, H5P_DEFAULT, buf.data()) >= 0;
    H5Sclose(mem);
  }
  if (set >= 0) H5Dclose(set);
  H5Sclose(space);
  return ok;
}

void *allocOrDie(size_t n) {
  void *p = std::malloc(n);
  if (p == nullptr) {
    std::fprintf(stderr, "out of memory\n");
    std::exit(2);
  }
  return p;
}

void readOrDie(hid_t file, const char *name, hid_t type, void *to) {
  hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
  if (set < 0 || H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, to) < 0) {
    std::fprintf(stderr, "container read of %s failed\n", name);
    std::exit(2);
  }
  H5Dclose(set);
}

}  // namespace

bool writeH5Copy(const Dataset &ds, const std::string &path) {
  const int fd = ::open(ds.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t bytes = static_cast<size_t>(44 + ds.dataBytes());
  void *m = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return false;
  // The records start after the 44-byte header; 44 is a multiple of 4, so the words stay aligned
  // in the page-aligned mapping.
  const auto *recs = reinterpret_cast<const uint32_t *>(static_cast<const char *>(m) + 44);
  const std::string tmp = path + ".part";
  hid_t file = H5Fcreate(tmp.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  bool ok = file >= 0 && writeColumns(file, "flags", H5T_NATIVE_UINT32, recs, ds, 0, 1) &&
            writeColumns(file, "inputs", H5T_NATIVE_UINT32, recs, ds, 1, ds.nIn) &&
            writeColumns(file, "outputs", H5T_NATIVE_FLOAT, recs, ds, 1 + ds.nIn, ds.nOut);
  if (file >= 0) ok = H5Fclose(file) >= 0 && ok;
  ::munmap(m, bytes);
  // ensureH5Copy takes any existing file as finished, so the final name is given only after a
  // successful close.
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Keeps a reference, so ds must outlive this object; h5Path is read in run, not here.
H5ReadPass::H5ReadPass(const Dataset &ds) : ds_(ds), stats_(3 * static_cast<size_t>(ds.nOut)) {}

void H5ReadPass::run() {
  const hid_t file = H5Fopen(ds_.h5Path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) {
    std::fprintf(stderr, "cannot open %s\n", ds_.h5Path.c_str());
    std::exit(2);
  }
  const size_t n = static_cast<size_t>(ds_.records);
  void *flags = allocOrDie(n * 4);
  void *inputs = allocOrDie(n * ds_.nIn * 4);
  void *outputs = allocOrDie(n * ds_.nOut * 4);
  void *lists = allocOrDie(listBytes(ds_));
  readOrDie(file, "flags", H5T_NATIVE_UINT32, flags);
  readOrDie(file, "inputs", H5T_NATIVE_UINT32, inputs);
  readOrDie(file, "outputs", H5T_NATIVE_FLOAT, outputs);
  const PassOut out = passOut(ds_, lists, stats_.data());
  // The flags, inputs and outputs are separate arrays here, passed with 1, nIn and nOut words per
  // record.
  handPass(static_cast<const uint32_t *>(flags), 1, static_cast<uint32_t *>(inputs),
           static_cast<size_t>(ds_.nIn), static_cast<const float *>(outputs),
           static_cast<size_t>(ds_.nOut), ds_.records, ds_.nOut, out);
  consume(out.sum[0]);
  H5Fclose(file);
  // Released within the run, as a set-up's block is by close.
  std::free(flags);
  std::free(inputs);
  std::free(outputs);
  std::free(lists);
}

}  // namespace bench
