/*
 * Checks that a study item survives a trip through its compressed XML blob, and what a failed read
 * leaves in the item. One test writes a blob with the item's own writer, inflates it to look at
 * the text, then reads it into a second item. The other compresses hand-written XML and feeds it
 * to a single item, so values from an earlier read show what a later failure left alone.
 */
#include "vexelon/UserFolders/StudyItem.h"

#include <gtest/gtest.h>

#include <string>

#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/OutputZMemStream.h"
#include "platform/testing/LogCapture.h"

namespace {

using UserFolders::StudyItem;

// Flush comes before Data() and CurPos(), so the compressor's pending output is counted. The
// explicit length matters because compressed bytes may contain zeros.
std::string Blob(const std::string& xml) {
  OutputZMemStream out(1024, 0, nullptr, 9);
  out.WriteBytes(xml.data(), xml.size());
  out.Flush();
  return std::string(reinterpret_cast<const char*>(out.Data()), out.CurPos());
}

int Read(StudyItem& item, const std::string& blob) {
  InputZMemStream in(blob.data(), blob.size());
  return item.GenerateFromXMLBlob(in);
}

TEST(StudyItem, BlobRoundTripAndKeyOrder) {
  StudyItem item;
  item.SetItemID("id-1");
  item.SetStudyUID("1.2.3");
  // The bytes e9 and f4 lie outside ASCII and are not valid UTF-8 here, so the round trip must
  // keep them unchanged.
  item.SetPatientName("Doe^J\xe9r\xf4me");
  item.SetMRN("M7");
  item.SetDOB(BDate("19700102"));
  item.SetFolderInfo("teaching");
  item.SetAccession("A1");
  item.SetStudyDate(BDateTime("03/04/2021 05:06:07"));
  OutputZMemStream out(1024, 0, nullptr, 9);
  ASSERT_EQ(item.GenerateXMLBlob(out), 0);
  const std::string blob(reinterpret_cast<const char*>(out.Data()), out.CurPos());

  // The text lists the children in key order.
  InputZMemStream text(blob.data(), blob.size());
  std::string xml(text.Size(), '\0');
  text.ReadBytes(&xml[0], xml.size());
  // Each key must start after the previous one; the root tag keeps the first key above offset 0.
  size_t last = 0;
  for (const char* key : {"<Accession>", "<CreationDate>", "<ExamDateTime>", "<FolderInfo>", "<SanitizeDOB>",
                          "<SanitizeMRN>", "<SanitizeName>", "<StudyUID>"}) {
    const size_t at = xml.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_NE(xml.find("<ExamDateTime>03/04/2021 05:06:07</ExamDateTime>"), std::string::npos);

  StudyItem copy;
  // The blob was written by item "id-1", yet reading it must not replace the reader's own ID.
  copy.SetItemID("kept");
  ASSERT_EQ(Read(copy, blob), 0);
  EXPECT_EQ(copy.GetItemID(), "kept");
  EXPECT_EQ(copy.GetStudyUID(), "1.2.3");
  EXPECT_EQ(copy.GetPatientName(), "Doe^J\xe9r\xf4me");
  EXPECT_EQ(copy.GetMRN(), "M7");
  EXPECT_EQ(copy.GetDOB(), BDate("19700102"));
  EXPECT_EQ(copy.GetFolderInfo(), "teaching");
  EXPECT_EQ(copy.GetAccession(), "A1");
  EXPECT_EQ(copy.GetStudyDate(), BDateTime("03/04/2021 05:06:07"));
}

TEST(StudyItem, ForeignAndBrokenBlobs) {
  TestSupport::LogCapture log;
  StudyItem item;
  // Any child order reads the same.
  EXPECT_EQ(Read(item, Blob("<Item><StudyUID>9.9</StudyUID><Accession>X</Accession></Item>")), 0);
  EXPECT_EQ(item.GetStudyUID(), "9.9");
  EXPECT_EQ(item.GetAccession(), "X");
  // An unknown key fails after the fields before it were filled.
  EXPECT_EQ(Read(item, Blob("<Item><SanitizeMRN>M</SanitizeMRN><Extra>1</Extra><Accession>Y</Accession></Item>")), -1);
  EXPECT_EQ(item.GetMRN(), "M");
  // X is left from the first read: Y comes after the unknown key and is never reached.
  EXPECT_EQ(item.GetAccession(), "X");
  EXPECT_TRUE(log.Contains("StudyItem::GenerateFromXMLBlob unknown key"));
  // Another root: -1, nothing changed.
  EXPECT_EQ(Read(item, Blob("<item><StudyUID>1</StudyUID></item>")), -1);
  // Root names are case-sensitive, so "item" is refused where "Item" is read.
  EXPECT_EQ(item.GetStudyUID(), "9.9");
  // A list where a text belongs.
  EXPECT_EQ(Read(item, Blob("<Item><StudyUID><val>1</val><val>2</val></StudyUID></Item>")), -1);
  // Not XML, and a lying length prefix.
  EXPECT_EQ(Read(item, Blob("<Item><StudyUID>")), -1);
  std::string lying = Blob("<Item></Item>");
  // The text is 13 bytes long, so a first prefix byte of 100 claims more than the data can
  // deliver.
  lying[0] = 100;
  EXPECT_EQ(Read(item, lying), -1);
  EXPECT_EQ(item.GetStudyUID(), "9.9");
}

}  // namespace
