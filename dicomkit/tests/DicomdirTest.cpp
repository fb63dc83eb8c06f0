// DICOMDIRs built through DICOMDIR and DICOMItem, held against DCMTK's
// dcmgpdir and dicom3tools' dciodvfy.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmdata/dcdicdir.h>
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "dicomkit/Dicomdir/DICOMDIR.h"
#include "dicomkit/Dicomdir/DICOMItem.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/DurabilitySeam.h"

using DicomTest::ToolkitReset;

namespace {

// The tests copy these two files as IMAGES/IM1 and IMAGES/IM2 in this order. The loops over them
// count to a literal 2, and the expected record total rests on two files as well, so another
// sample changes those numbers too.
const char* const kSamples[] = {"CT_small.dcm", "MR_small.dcm"};

// The status of the lookup is dropped, so an absent attribute and an empty one both give an empty
// string. A multi-valued attribute comes back whole, its values joined by backslashes: a file ID
// reads IMAGES\IM1.
std::string Value(DcmItem* item, const DcmTagKey& key) {
  OFString text;
  item->findAndGetOFStringArray(key, text);
  return text.c_str();
}

// Fills a record item with the given attributes of a sample file.
void Fill(DICOMItem& item, DcmItem* source, std::initializer_list<DcmTagKey> keys) {
  for (const DcmTagKey& key : keys) {
    // Packs group and element into the one number the toolkit takes: (0010,0020) becomes
    // 0x00100020.
    const uint32_t tag = (static_cast<uint32_t>(key.getGroup()) << 16) | key.getElement();
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but runs
    // on after the call.
    ASSERT_EQ(item.SetValueFromString(tag, Value(source, key).c_str()), MC_NORMAL_COMPLETION) << key.toString().c_str();
  }
}

typedef std::tuple<std::string, std::string> RecordKey;  // record type, identifying value

// Record types with the value that identifies each record, in tree order.
void Collect(DcmDirectoryRecord& record, std::multiset<RecordKey>& out) {
  // Walks depth first: a record is entered before the records below it. A record without children
  // ends the recursion.
  for (unsigned long i = 0; i < record.cardSub(); ++i) {
    DcmDirectoryRecord* sub = record.getSub(i);
    const std::string type = Value(sub, DCM_DirectoryRecordType);
    std::string key;
    // The value parts are joined with a bar, as in "KEEP|Keep^Me". A record of a type not named
    // here keeps an empty key but is still inserted, so an unexpected one shows up in the size and
    // in a comparison.
    if (type == "PATIENT") key = Value(sub, DCM_PatientID) + "|" + Value(sub, DCM_PatientName);
    if (type == "STUDY") key = Value(sub, DCM_StudyInstanceUID) + "|" + Value(sub, DCM_StudyDate) + "|" + Value(sub, DCM_StudyID);
    if (type == "SERIES") key = Value(sub, DCM_SeriesInstanceUID) + "|" + Value(sub, DCM_Modality);
    if (type == "IMAGE")
      key = Value(sub, DCM_ReferencedSOPInstanceUIDInFile) + "|" + Value(sub, DCM_ReferencedFileID) + "|" +
            Value(sub, DCM_ReferencedTransferSyntaxUIDInFile);
    // The set sorts its keys, so two directories compare equal whatever order their sibling
    // records stand in. As a multiset it also keeps a record that was written twice as two
    // entries.
    out.insert(RecordKey(type, key));
    Collect(*sub, out);
  }
}

std::multiset<RecordKey> Records(const std::string& path) {
  DcmDicomDir directory(path.c_str());
  std::multiset<RecordKey> records;
  Collect(directory.getRootRecord(), records);
  return records;
}

}  // namespace

TEST(Dicomdir, ItemTagsAndEmptyValueLists) {
  // Declared first so that it is destroyed last: the item, and in the other tests the directory
  // and its folder, are gone before its destructor releases the library and the toolkit.
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  DICOMItem item;
  ASSERT_NE(item.GetItemId(), 0);
  // The tag list ends with a 0, so an item without values shows the 0 at once.
  EXPECT_EQ(item.GetTags()[0], 0u);
  EXPECT_EQ(item.SetMultiValueFromString(0x00041500, {}), MC_NORMAL_COMPLETION);
  EXPECT_EQ(item.SetSQValue(0x00081115, {}), MC_NORMAL_COMPLETION);
  EXPECT_EQ(item.SetValueFromString(0x00100020, "P1"), MC_NORMAL_COMPLETION);
  EXPECT_EQ(item.SetMultiValueFromString(0x00080008, {"ORIGINAL", "PRIMARY", "AXIAL"}), MC_NORMAL_COMPLETION);
  // The tags went in as 00041500, 00081115, 00100020, 00080008 and are expected back in ascending
  // order. The two that were given empty lists count as set and are listed too.
  const uint32_t* tags = item.GetTags();
  EXPECT_EQ(tags[0], 0x00041500u);
  EXPECT_EQ(tags[1], 0x00080008u);
  EXPECT_EQ(tags[2], 0x00081115u);
  EXPECT_EQ(tags[3], 0x00100020u);
  EXPECT_EQ(tags[4], 0u);
  char text[64];
  ASSERT_EQ(MC_Get_Value_To_String(item.GetItemId(), 0x00080008, sizeof text, text), MC_NORMAL_COMPLETION);
  // Reading a multi-valued attribute this way gives its first value; the count below shows that
  // the other two are held as well.
  EXPECT_STREQ(text, "ORIGINAL");
  int count = 0;
  MC_Get_Value_Count(item.GetItemId(), 0x00080008, &count);
  EXPECT_EQ(count, 3);
  // A refused value does not join the tags.
  EXPECT_NE(item.SetValueFromString(0x00280010, "not a number"), MC_NORMAL_COMPLETION);
  // 00280010 is higher than the other four tags, so it would stand at index 4, where the closing 0
  // must still be.
  EXPECT_EQ(item.GetTags()[4], 0u);
}

TEST(Dicomdir, DirectoryOverSampleFilesMatchesDcmgpdirAndPassesDciodvfy) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  TestSupport::TempFolder dir;
  ASSERT_EQ(std::system(("mkdir -p '" + (dir / "IMAGES") + "'").c_str()), 0);
  for (size_t i = 0; i < 2; ++i)
    ASSERT_EQ(std::system(("cp '" + DicomTest::Sample(kSamples[i]) + "' '" + (dir / "IMAGES/IM") + std::to_string(i + 1) + "'").c_str()), 0);

  // The reference, made by DCMTK.
  const DicomTest::ProgramResult reference =
      DicomTest::RunProgram({"sh", "-c", "cd '" + dir.path() + "' && dcmgpdir +r IMAGES && mv DICOMDIR REFDIR"});
  // dcmgpdir's result was moved to REFDIR, which leaves the name DICOMDIR free for the library's
  // own file. The steps are chained with &&, so a failure of either tool gives a nonzero code
  // here.
  ASSERT_EQ(reference.exitCode, 0) << reference.output;

  DICOMDIR directory;
  int directoryId = 0;
  ASSERT_EQ(directory.CreateNewDICOMDIR((dir / "DICOMDIR").c_str(), directoryId), MC_NORMAL_COMPLETION);
  EXPECT_NE(directoryId, 0);
  for (size_t i = 0; i < 2; ++i) {
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile((dir / "IMAGES/IM" + std::to_string(i + 1)).c_str()).good());
    DcmDataset* data = file.getDataset();
    DICOMItem patient, study, series, image;
    Fill(patient, data, {DCM_PatientName, DCM_PatientID});
    Fill(study, data, {DCM_StudyDate, DCM_StudyTime, DCM_AccessionNumber, DCM_StudyDescription,
                       DCM_StudyInstanceUID, DCM_StudyID});
    Fill(series, data, {DCM_Modality, DCM_SeriesInstanceUID, DCM_SeriesNumber});
    // The file ID has one value per path component, here IMAGES and IM1 or IM2, relative to the
    // folder that holds the DICOMDIR. The pointer from c_str() belongs to a temporary string that
    // lives only until this call is over.
    ASSERT_EQ(image.SetMultiValueFromString(0x00041500, {"IMAGES", ("IM" + std::to_string(i + 1)).c_str()}),
              MC_NORMAL_COMPLETION);
    ASSERT_EQ(image.SetValueFromString(0x00041510, Value(data, DCM_SOPClassUID).c_str()), MC_NORMAL_COMPLETION);
    ASSERT_EQ(image.SetValueFromString(0x00041511, Value(data, DCM_SOPInstanceUID).c_str()), MC_NORMAL_COMPLETION);
    // The transfer syntax stands in the file's meta header, not in its data set.
    ASSERT_EQ(image.SetValueFromString(0x00041512, Value(file.getMetaInfo(), DCM_TransferSyntaxUID).c_str()),
              MC_NORMAL_COMPLETION);
    Fill(image, data, {DCM_InstanceNumber});
    int patientId, studyId, seriesId, imageId;
    // Each call fills in the id that the next one takes as its parent, so the order is fixed from
    // patient down to image. The ASSERTs stop the test before an id that was not filled in could
    // be used. The items end with this pass of the loop, before the directory is written.
    ASSERT_EQ(directory.AddRecord(directoryId, patient, "PATIENT", patientId), MC_NORMAL_COMPLETION);
    ASSERT_EQ(directory.AddRecord(patientId, study, "STUDY", studyId), MC_NORMAL_COMPLETION);
    ASSERT_EQ(directory.AddRecord(studyId, series, "SERIES", seriesId), MC_NORMAL_COMPLETION);
    ASSERT_EQ(directory.AddRecord(seriesId, image, "IMAGE", imageId), MC_NORMAL_COMPLETION);
  }
  // Written, flushed, renamed over the path and the folder flushed: each
  // flush is a point of the seam in its power-loss mode.
  Platform::DurabilitySeam::SetPowerLossMode(true);
  Platform::DurabilitySeam::Disarm();
  ASSERT_EQ(directory.WriteDICOMDIR(), MC_NORMAL_COMPLETION);
  // Read right after the write and before the mode is switched back, so the number belongs to this
  // write.
  const int points = Platform::DurabilitySeam::PointsReached();
  Platform::DurabilitySeam::SetPowerLossMode(false);
  if (Platform::DurabilitySeam::Available()) {
    EXPECT_EQ(points, 4);  // file flush, "ReplaceFile.renamed", folder flush, "ReplaceFile.flushed"
  }
  EXPECT_FALSE(DicomTest::Exists(dir / "DICOMDIR.new"));

  const DicomTest::ProgramResult dump = DicomTest::RunProgram({"dcmdump", "-E", dir / "DICOMDIR"});
  EXPECT_EQ(dump.exitCode, 0) << dump.output;
  const DicomTest::ProgramResult verify = DicomTest::RunProgram({"dciodvfy", dir / "DICOMDIR"});
  // The verdict is taken from the printed text, not the exit code: dciodvfy must have recognised
  // the file as a directory and must not print "Error".
  EXPECT_NE(verify.output.find("BasicDirectory"), std::string::npos) << verify.output;
  EXPECT_EQ(verify.output.find("Error"), std::string::npos) << verify.output;

  const std::multiset<RecordKey> ours = Records(dir / "DICOMDIR");
  // Two files with four records each, PATIENT, STUDY, SERIES and IMAGE, make 8.
  EXPECT_EQ(ours.size(), 8u);
  EXPECT_EQ(ours, Records(dir / "REFDIR"));
}

TEST(Dicomdir, ARecordWhoseValuesCannotBeCopiedIsRemovedAgain) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  TestSupport::TempFolder dir;
  DICOMDIR directory;
  int directoryId = 0;
  ASSERT_EQ(directory.CreateNewDICOMDIR((dir / "DICOMDIR").c_str(), directoryId), MC_NORMAL_COMPLETION);
  DICOMItem good;
  ASSERT_EQ(good.SetValueFromString(0x00100020, "KEEP"), MC_NORMAL_COMPLETION);
  ASSERT_EQ(good.SetValueFromString(0x00100010, "Keep^Me"), MC_NORMAL_COMPLETION);
  int kept = 0;
  ASSERT_EQ(directory.AddRecord(directoryId, good, "PATIENT", kept), MC_NORMAL_COMPLETION);

  DICOMItem bad;
  ASSERT_EQ(bad.SetValueFromString(0x00100020, "DROP"), MC_NORMAL_COMPLETION);
  {
    // The sequence's item is gone before the record is added: its values cannot be copied.
    DICOMItem child;
    ASSERT_EQ(child.SetValueFromString(0x00081150, "1.2.3"), MC_NORMAL_COMPLETION);
    // The sequence is given the child's address, and the child is destroyed at the closing brace,
    // before the record is added.
    ASSERT_EQ(bad.SetSQValue(0x00081115, {&child}), MC_NORMAL_COMPLETION);
  }
  int dropped = 0;
  EXPECT_NE(directory.AddRecord(directoryId, bad, "PATIENT", dropped), MC_NORMAL_COMPLETION);
  int orphan = 0;
  // What the failed call left in this id must not name a record that can take children.
  EXPECT_EQ(MC_DDH_Add_Record(dropped, "STUDY", &orphan), MC_INVALID_FILE_ID);
  // The parent is valid here, so the answer is about the type and differs from the one for a bad
  // id.
  EXPECT_EQ(MC_DDH_Add_Record(directoryId, "NO SUCH TYPE", &orphan), MC_INVALID_RECORD_TYPE);
  ASSERT_EQ(directory.WriteDICOMDIR(), MC_NORMAL_COMPLETION);

  const std::multiset<RecordKey> records = Records(dir / "DICOMDIR");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::get<1>(*records.begin()), "KEEP|Keep^Me");
}

// Deleting a record frees its whole subtree: every id below it, at any
// depth, answers an error afterwards, and the written directory holds only
// what was kept.
TEST(Dicomdir, DeletingARecordDropsTheIdsOfItsWholeSubtree) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  TestSupport::TempFolder dir;
  DICOMDIR directory;
  int directoryId = 0;
  ASSERT_EQ(directory.CreateNewDICOMDIR((dir / "DICOMDIR").c_str(), directoryId), MC_NORMAL_COMPLETION);
  int patient = 0, study = 0, series = 0, image = 0, kept = 0;
  // These four are added through the toolkit directly and carry no attributes; only their ids and
  // their place in the tree matter.
  ASSERT_EQ(MC_DDH_Add_Record(directoryId, "PATIENT", &patient), MC_NORMAL_COMPLETION);
  ASSERT_EQ(MC_DDH_Add_Record(patient, "STUDY", &study), MC_NORMAL_COMPLETION);
  ASSERT_EQ(MC_DDH_Add_Record(study, "SERIES", &series), MC_NORMAL_COMPLETION);
  ASSERT_EQ(MC_DDH_Add_Record(series, "IMAGE", &image), MC_NORMAL_COMPLETION);
  DICOMItem other;
  ASSERT_EQ(other.SetValueFromString(0x00100020, "KEEP"), MC_NORMAL_COMPLETION);
  ASSERT_EQ(directory.AddRecord(directoryId, other, "PATIENT", kept), MC_NORMAL_COMPLETION);

  ASSERT_EQ(MC_DDH_Delete_Record(patient), MC_NORMAL_COMPLETION);
  // Each id is tried both as a parent and for deletion, since either use of a freed record has to
  // be refused.
  for (int gone : {patient, study, series, image}) {
    SCOPED_TRACE(gone);
    int below = 0;
    EXPECT_EQ(MC_DDH_Add_Record(gone, "IMAGE", &below), MC_INVALID_FILE_ID);
    EXPECT_EQ(MC_DDH_Delete_Record(gone), MC_INVALID_FILE_ID);
  }
  // The sibling patient must still take children after the deletion.
  int study2 = 0;
  EXPECT_EQ(MC_DDH_Add_Record(kept, "STUDY", &study2), MC_NORMAL_COMPLETION);
  ASSERT_EQ(directory.WriteDICOMDIR(), MC_NORMAL_COMPLETION);

  std::multiset<std::string> types;
  for (const RecordKey& record : Records(dir / "DICOMDIR")) types.insert(std::get<0>(record));
  // A record left over from the deleted subtree would add a second PATIENT or STUDY, or a SERIES
  // or IMAGE, and the sets would differ.
  EXPECT_EQ(types, (std::multiset<std::string>{"PATIENT", "STUDY"}));
}
