// The records the descriptors of one file share, by file identity (volume
// and index): built with the file service's source, since nothing outside
// the service sees a record.  Two files that share an index on two volumes
// (two file systems number their files each from their own start) are two
// files.
#include <gtest/gtest.h>

#include <vector>

#include "host/file_shared.h"

namespace {

using qorv_file::SharedFile;
using qorv_file::sharedFileClosed;
using qorv_file::sharedFileOpened;

TEST(SharedFileRecords, OneRecordPerFileWhileADescriptorIsOpen) {
  SharedFile *a = sharedFileOpened(1, 42);
  SharedFile *again = sharedFileOpened(1, 42);
  SharedFile *otherVolume = sharedFileOpened(2, 42);
  SharedFile *otherIndex = sharedFileOpened(1, 43);
  EXPECT_EQ(again, a);
  EXPECT_NE(otherVolume, a);
  EXPECT_NE(otherIndex, a);
  EXPECT_NE(otherVolume, otherIndex);
  EXPECT_EQ(a->users, 2);
  EXPECT_EQ(otherVolume->users, 1);

  // A write through one file leaves the other's buffers alone.
  const uint64_t before = otherVolume->writes.load();
  qorv_file::sharedFileCut(a);
  EXPECT_EQ(otherVolume->writes.load(), before);
  EXPECT_EQ(otherVolume->cuts.load(), 0u);
  EXPECT_EQ(a->cuts.load(), 1u);

  // The record lives until its last descriptor closes; the others stay.
  sharedFileClosed(again);
  EXPECT_EQ(sharedFileOpened(1, 42), a);
  sharedFileClosed(a);
  sharedFileClosed(a);
  EXPECT_EQ(sharedFileOpened(2, 42), otherVolume);
  EXPECT_EQ(otherVolume->users, 2);
  SharedFile *fresh = sharedFileOpened(1, 42);
  EXPECT_EQ(fresh->cuts.load(), 0u);  // a new record: the old one's counts went with it
  for (SharedFile *s : {fresh, otherVolume, otherVolume, otherIndex}) sharedFileClosed(s);
}

// Many files in the table's buckets at once, opened and closed in another
// order: each keeps its own record.
TEST(SharedFileRecords, ManyFilesKeepTheirOwnRecords) {
  std::vector<SharedFile *> open;
  for (uint64_t volume = 0; volume < 4; ++volume)
    for (uint64_t index = 0; index < 300; ++index) open.push_back(sharedFileOpened(volume, index));
  for (size_t k = 0; k < open.size(); ++k) {
    EXPECT_EQ(open[k]->volume, k / 300) << k;
    EXPECT_EQ(open[k]->index, k % 300) << k;
    EXPECT_EQ(open[k]->users, 1) << k;
  }
  for (size_t k = 0; k < open.size(); k += 2) sharedFileClosed(open[k]);
  for (size_t k = 1; k < open.size(); k += 2) EXPECT_EQ(sharedFileOpened(k / 300, k % 300), open[k]) << k;
  for (size_t k = 1; k < open.size(); k += 2) {
    sharedFileClosed(open[k]);
    sharedFileClosed(open[k]);
  }
}

}  // namespace
