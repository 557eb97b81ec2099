// Writes the fuzzer's seed corpus into the directory given: small datasets of
// each shape, truncated and corrupt ones, each with a few sets of control
// bytes.  Run it by hand when the input format changes and commit the files:
//   build/release/bin/dtio_fuzz_make_corpus tests/fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/dataset.h"

using testdata::Rec;

namespace {

// Builds every pairing of a dataset shape with a set of control bytes and writes each as one file,
// the control bytes first. Shapes start as well-formed files from the testdata helpers; withWord()
// then overwrites header fields and cut() shortens the result. The contents come from fixed tables
// and arithmetic, so another run produces the same bytes. Files left over from a shape that has
// since been removed or renamed are not deleted.
struct Shape {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::vector<Rec> records(int32_t n, int32_t nIn, int32_t nOut, bool oneHot) {
  std::vector<Rec> recs;
  // 0x3 and 0x5 set two bits, so some records belong to two lists at once. The pattern repeats
  // every eight records.
  const uint32_t flags[] = {0x1, 0x2, 0x1, 0x4, 0x3, 0x1, 0x5, 0x2};
  for (int32_t r = 0; r < n; ++r) {
    Rec rec{flags[r % 8], {}, {}};
    // Inputs are plain integers that show their origin: record 2, input 1 holds 2001.
    for (int32_t i = 0; i < nIn; ++i) rec.inputs.push_back(static_cast<uint32_t>(1000 * r + i));
    for (int32_t o = 0; o < nOut; ++o)
      rec.outputs.push_back(oneHot ? (o == r % nOut ? 1.0f : 0.0f) : 0.25f * static_cast<float>(r + o));
    recs.push_back(rec);
  }
  return recs;
}

std::vector<uint8_t> fileOf(int32_t nIn, int32_t nOut, int32_t n, bool oneHot = true) {
  return testdata::fileFor(nIn, nOut, records(n, nIn, nOut, oneHot));
}

// A valid file whose header field `word` (0 to 10) is replaced.
std::vector<uint8_t> withWord(std::vector<uint8_t> bytes, int word, uint32_t value) {
  // Fields are stored low byte first: word 3 covers bytes 12 to 15. There is no bounds check, so
  // the file must still have its whole 44-byte header; shorten it after patching, not before.
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(4 * word + i)] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t n) {
  // Taking the smaller size keeps resize() from padding a short file with zeros.
  bytes.resize(n < bytes.size() ? n : bytes.size());
  return bytes;
}

std::vector<Shape> shapes() {
  // The base has five records of 1 + 3 + 1 = 5 words, 20 bytes each, after a 44-byte header;
  // "cut-mid-record" thus ends 7 bytes into the third. Several entries patch two fields so that
  // they still agree: "nout-huge" sets 30000 outputs and 1 + 3 + 30000 = 30004 words per record.
  // Likewise word 9 follows word 6, one higher each time.
  const std::vector<uint8_t> base = testdata::fileFor(3, 1, testdata::fiveRecords());
  std::vector<Shape> s = {
      {"binary-3x1", base},
      {"onehot-2x3", fileOf(2, 3, 8)},
      {"real-outputs-4x2", fileOf(4, 2, 6, false)},
      {"wide-40x2", fileOf(40, 2, 5)},
      {"oneword-0x0", fileOf(0, 0, 6)},
      {"inputs-only-5x0", fileOf(5, 0, 4)},
      {"outputs-only-0x2", fileOf(0, 2, 4)},
      {"empty-3x0", fileOf(3, 0, 0)},
      {"empty-3x1", fileOf(3, 1, 0)},
      {"header-only-no-magic", cut(withWord(base, 0, 0), 44)},
      {"cut-0", {}},
      {"cut-20", cut(base, 20)},
      {"cut-43", cut(base, 43)},
      {"cut-mid-record", cut(base, 44 + 2 * 20 + 7)},
      {"bad-magic", withWord(base, 0, 0x12345678)},
      {"nrecs-too-many", withWord(base, 2, 6)},
      {"nrecs-huge", withWord(base, 2, 0x7FFFFFF0)},
      {"nrecs-negative", withWord(base, 2, 0xFFFFFFFF)},
      {"recwords-mismatch", withWord(base, 3, 4)},
      {"recwords-huge", withWord(withWord(base, 3, 0x7FFFFFFF), 2, 0x7FFFFFFF)},
      {"nin-huge-empty", withWord(withWord(withWord(fileOf(3, 0, 0), 4, 300000000), 3, 300000001), 2, 0)},
      {"nout-huge", withWord(withWord(base, 5, 30000), 3, 30004)},
      {"nset0-too-many", withWord(withWord(base, 6, 4), 9, 5)},
      {"nset2-too-many", withWord(base, 8, 2)},
      {"nset3-wrong", withWord(base, 9, 3)},
      {"counters-negative", withWord(withWord(base, 6, 0xFFFFFFFF), 9, 0)},
      {"flags-beyond-counters", withWord(withWord(base, 6, 2), 9, 3)},
  };
  return s;
}

struct Variant {
  std::string name;
  // main() writes exactly 16 bytes from here whatever the vector's size, so a shorter list would
  // be read past its end.
  std::vector<uint8_t> control;  // 16 bytes
};

// steps, mode, list, draws, chunk, probe id (4), nIn, nOut, writes, flag seed, mask (2), seed
std::vector<Variant> variants() {
  return {
      {"file", {0x61, 0, 1, 12, 5, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"memory", {0x71, 1, 1, 12, 9, 3, 0, 0, 0, 0, 0, 0, 0, 0x0F, 0, 2}},
      {"packed", {0xF1, 3, 4, 20, 3, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0x35, 0xAA, 3}},
      {"continue", {0x1B, 1, 2, 6, 4, 1, 0, 0, 0, 0, 0, 0x33, 0x55, 0x0F, 0, 4}},
      {"create", {0x4E, 3, 5, 8, 2, 0, 0, 0, 0, 2, 1, 0x25, 0x77, 0x5A, 0, 5}},
  };
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  int written = 0;
  for (const Shape &shape : shapes()) {
    for (const Variant &v : variants()) {
      // The directory must already exist, since opening a stream does not create it. A file of the
      // same name is overwritten.
      std::ofstream out(std::string(argv[1]) + "/" + shape.name + "." + v.name, std::ios::binary);
      out.write(reinterpret_cast<const char *>(v.control.data()), 16);
      out.write(reinterpret_cast<const char *>(shape.bytes.data()),
                static_cast<std::streamsize>(shape.bytes.size()));
      // A failed open leaves the stream in a failed state through both writes, so this test
      // catches it too.
      if (!out) {
        std::fprintf(stderr, "cannot write into %s\n", argv[1]);
        return 1;
      }
      ++written;
    }
  }
  std::printf("%d seed inputs\n", written);
  return 0;
}
