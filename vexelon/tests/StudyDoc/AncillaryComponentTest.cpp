// The ancillary record with its deleted images and patient aliases.
#include "vexelon/StudyDoc/AncillaryComponent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/OutputZMemStream.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/StudyDoc/StudyDataVerifier.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "xml/SOS/XmlUtils.h"

namespace {

using namespace StudyDoc;

// Only the UID and the new study differ between the images of these tests. The tests rely on that:
// an image given a newStudy counts as moved, so RemoveAllMovedImages drops "B" with "1.2" and
// keeps "A", which has none.
DeletedImagePtr Image(const char* uid, const char* newStudy = "") {
  DeletedImagePtr image(new DeletedImage());
  image->SetImageUid(uid);
  image->SetImageNumber("3");
  image->SetUserId("u");
  image->SetReason("r");
  image->SetNewStudyUid(newStudy);
  image->SetDeletionDate(BDateTime("01/02/2020 03:04:05"));
  return image;
}

// Each image goes through Image with its default newStudy, so a series built here holds no moved
// image. An empty list gives a series that has a UID but no images.
DeletedSeriesPtr Series(const char* uid, std::vector<const char*> images) {
  DeletedSeriesPtr series(new DeletedSeries());
  series->SetSeriesUid(uid);
  series->SetModality("CT");
  for (const char* image : images) series->AddDeletedImage(Image(image));
  return series;
}

// The user comes last and has a default because it plays no part in whether two aliases are equal;
// only the equality test passes its own.
PatientAliasPtr Alias(const char* mrn, const char* name, const char* birth, const char* user = "u") {
  PatientAliasPtr alias(new PatientAlias());
  alias->SetMrn(mrn);
  alias->SetPatientName(name);
  alias->SetPatientBirthDate(birth);
  alias->SetUserId(user);
  return alias;
}

// Walks the children with the NoSort iterators, so comparing the result with a list checks the
// order of the keys as well as their presence.
std::vector<std::string> ChildKeys(const SOS::Element& element) {
  std::vector<std::string> keys;
  const SOS::MultiElementValue& list = element.getMultiElement();
  for (auto it = list.beginNoSort(); it != list.endNoSort(); ++it) keys.push_back((*it)->key().c_str());
  return keys;
}

// Through the stored form: XML text of the tree, length-prefixed zlib.
AncillaryComponent RoundTrip(const AncillaryComponent& record, bool* read = nullptr) {
  // Reads back through a second stream from the bytes alone, so nothing can pass from record to
  // copy except what was stored.
  OutputZMemStream out(1024, 0, nullptr, 9);
  // The temporary tree returned by writeSOS lives until the end of this statement, long enough for
  // streamOut to walk it.
  SOS::XmlUtils::streamOut(*record.writeSOS(), out, SOS::XmlUtils::BY_KEY);
  // A compressor can hold output back, so the flush has to come before Data and CurPos are taken;
  // without it the input could lack its tail.
  out.Flush();
  InputZMemStream in(out.Data(), out.CurPos());
  AncillaryComponent copy;
  const bool ok = copy.readStored(in);
  // The result of readStored goes out through the optional pointer, and the copy is returned even
  // when the read failed.
  if (read) *read = ok;
  return copy;
}

// Checks the tree of an untouched record first, key order included, then sends a filled record
// through the stored form.
TEST(AncillaryComponent, NewRecordTreeAndCounterRoundTrip) {
  AncillaryComponent record;
  Calpeno::auto_ptr<SOS::Element> tree = record.writeSOS();
  EXPECT_EQ(tree->key(), "ANCILLARY_COMPONENT");
  EXPECT_EQ(ChildKeys(*tree),
            (std::vector<std::string>{"VERSION", "COUNTER", "DELETED_IMAGES_COMPONENT", "PATIENT_ALIAS_COMPONENT"}));
  EXPECT_EQ(tree->getMultiElement().getElement("VERSION").getSingle().value(), "1.0");
  EXPECT_EQ(tree->getMultiElement().getElement("COUNTER").getSingle().value(), "0");

  // The largest unsigned 32-bit value is written as the signed text "-1" and must come back as
  // 4294967295, so writer and reader have to agree on the conversion.
  record.SetCounter(4294967295u);
  EXPECT_EQ(record.writeSOS()->getMultiElement().getElement("COUNTER").getSingle().value(), "-1");
  record.AddDeletedSeries(Series("1.1", {"1.1.1", "1.1.2"}));
  record.AddPatientAlias(Alias("7", "Doe^John", "19700101"));
  bool read = false;
  AncillaryComponent copy = RoundTrip(record, &read);
  EXPECT_TRUE(read);
  EXPECT_EQ(copy.GetCounter(), 4294967295u);
  EXPECT_EQ(copy.GetVersion(), "1.0");
  // An assertion rather than an expectation, as the lines below fetch the series and
  // GetDeletedSeries throws for a UID it lacks.
  ASSERT_TRUE(copy.HasDeletedSeries("1.1"));
  const DeletedSeriesPtr series = copy.GetDeletedSeries("1.1");
  EXPECT_EQ(series->GetModality(), "CT");
  EXPECT_EQ(series->GetNumDeletedImages(), 2u);
  EXPECT_EQ(series->GetDeletedImage("1.1.2")->GetDeletionDate(), BDateTime("01/02/2020 03:04:05"));
  ASSERT_EQ(copy.GetNumPatientAlias(), 1u);
  EXPECT_EQ((*copy.BeginPatientAlias())->GetPatientName(), "Doe^John");
}

TEST(AncillaryComponent, PartialTreesAndKeyedTextRules) {
  TestSupport::LogCapture log;
  // The record starts with a counter and a series so that values kept by a partial read can be
  // told from values reset by it.
  AncillaryComponent record;
  record.SetCounter(5);
  record.AddDeletedSeries(Series("1.1", {"1.1.1"}));
  SOS::Element tree(ACE_CString("ANCILLARY_COMPONENT"));
  // The list is a reference into the tree, so the elements added below become children of the tree
  // itself.
  SOS::MultiElementValue& list = tree.addMultiElement();
  list.addElement("VERSION", SOS::AttributeList(), -1);  // present without a value: empty version
  SOS::MultiElementValue& aliases = list.addMultiElement("PATIENT_ALIAS_COMPONENT", SOS::AttributeList(), -1);
  aliases.addElement(*Alias("1", "A", "")->writeSOS());
  // Without COUNTER: false, version taken, counter kept, deleted images kept, aliases read.
  EXPECT_FALSE(record.readSOS(tree));
  EXPECT_EQ(record.GetVersion(), "");
  EXPECT_EQ(record.GetCounter(), 5u);
  EXPECT_TRUE(record.HasDeletedSeries("1.1"));
  EXPECT_EQ(record.GetNumPatientAlias(), 1u);
  // A tree that is no element list at all: logged, false.
  SOS::Element single(ACE_CString("ANCILLARY_COMPONENT"), ACE_CString("x"));
  EXPECT_FALSE(record.readSOS(single));
  EXPECT_TRUE(log.Contains("AncillaryComponent::readSOS: Failed."));
}

// Sets an optional key against a required one: without NEW_STUDY_UID an image still reads as true,
// while without CLIENT_INFO a series reads as false.
TEST(DeletedImages, ReadingOptionalAndMissingKeys) {
  TestSupport::LogCapture log;
  Calpeno::auto_ptr<SOS::Element> image = Image("1")->writeSOS();
  image->getMultiElement().erase("NEW_STUDY_UID");
  DeletedImage read;
  EXPECT_TRUE(read.readSOS(*image));
  EXPECT_EQ(read.GetNewStudyUid(), "");

  Calpeno::auto_ptr<SOS::Element> series = Series("1.1", {"1.1.1"})->writeSOS();
  series->getMultiElement().erase("CLIENT_INFO");
  DeletedSeries readSeries;
  EXPECT_FALSE(readSeries.readSOS(*series));
  // A false result does not mean that nothing was read: the image is taken although a key of its
  // series is missing.
  EXPECT_EQ(readSeries.GetNumDeletedImages(), 1u);

  DeletedImagesComponent empty;
  // The component holds a series beforehand, so the count of zero after the read shows that an
  // element without a value is a valid empty list and replaces the old content.
  empty.AddDeletedSeries(Series("9", {}));
  EXPECT_TRUE(empty.readSOS(SOS::Element(ACE_CString("DELETED_IMAGES_COMPONENT"))));
  EXPECT_EQ(empty.GetNumDeletedSeries(), 0u);
}

// The first argument of Merge picks the direction: true adds the other record's deletions, false
// takes them back. The steps build on each other, so their order matters.
TEST(DeletedImages, MergeAddUndeleteAndMovedImages) {
  TestSupport::LogCapture log;
  DeletedImagesComponent mine, theirs;
  mine.AddDeletedSeries(Series("1.1", {"a"}));
  theirs.AddDeletedSeries(Series("1.1", {"b", "c"}));
  DeletedSeriesPtr shared = Series("2.2", {"x"});
  theirs.AddDeletedSeries(shared);
  mine.Merge(true, theirs);
  std::set<ACE_CString> images;
  mine.GetListOfDeletedImages(images);
  // "b" and "c" joined the "1.1" that was already there, and "x" came with the whole of "2.2".
  EXPECT_EQ(images, (std::set<ACE_CString>{"a", "b", "c", "x"}));
  // A series this record lacked is shared, not copied.
  shared->AddDeletedImage(Image("y"));
  EXPECT_TRUE(mine.GetDeletedSeries("2.2")->IsImageDeleted("y"));

  // Adding an image twice throws; what came before it stays merged.
  DeletedImagesComponent again;
  // "0" stands before "b" both in the list and in sorted order, so it is merged before "b", which
  // is already deleted, raises the exception.
  again.AddDeletedSeries(Series("1.1", {"0", "b"}));
  try {
    mine.Merge(true, again);
    // Reached only if Merge did not throw; FAIL then leaves the test.
    FAIL();
  } catch (const DeletedImagesComponentException& e) {
    EXPECT_STREQ(e.what(), "Image b has already been deleted");
  }
  EXPECT_TRUE(mine.GetDeletedSeries("1.1")->IsImageDeleted("0"));

  // Undeleting every image of a series removes the series.
  DeletedImagesComponent undelete;
  // Since "y" was added through the shared pointer, "2.2" holds two images, and both must be named
  // to empty it.
  undelete.AddDeletedSeries(Series("2.2", {"x", "y"}));
  mine.Merge(false, undelete);
  EXPECT_FALSE(mine.HasDeletedSeries("2.2"));
  DeletedImagesComponent unknown;
  unknown.AddDeletedSeries(Series("3.3", {"z"}));
  try {
    mine.Merge(false, unknown);
    FAIL();
  } catch (const DeletedImagesComponentException& e) {
    EXPECT_STREQ(e.what(), "The series 3.3 where images are being undeleted from does not exist");
  }
  // A UID longer than the message buffer is cut, not overflowed.
  DeletedImagesComponent longUid;
  // The temporary string lives until the end of the full statement, so the pointer from c_str
  // stays valid while Series uses it.
  longUid.AddDeletedSeries(Series(std::string(900, '9').c_str(), {"z"}));
  EXPECT_THROW(mine.Merge(false, longUid), DeletedImagesComponentException);

  DeletedSeries moved;
  moved.AddDeletedImage(Image("A"));
  moved.AddDeletedImage(Image("B", "1.2"));
  moved.RemoveAllMovedImages();
  EXPECT_TRUE(moved.IsImageDeleted("A"));
  EXPECT_FALSE(moved.IsImageDeleted("B"));
  EXPECT_THROW(moved.GetDeletedImage("B"), ImageMissingException);
  EXPECT_THROW(mine.GetDeletedSeries("nope"), SeriesMissingException);
  // The vector starts with an entry to show that UIDs are appended, not replaced. Only "1.1"
  // follows, because "2.2" was emptied and the failed undeletes added no series.
  std::vector<ACE_CString> uids{"first"};
  mine.GetDeletedSeriesUids(uids);
  EXPECT_EQ(uids, (std::vector<ACE_CString>{"first", "1.1"}));
}

TEST(DeletedImages, ResetLastImageUidSkipsDeletedImages) {
  // The series takes the UID of the last image added as its current one, so it starts at "1.1.3".
  StudyDoc::XmlSeries series;
  for (const char* uid : {"1.1.1", "1.1.2", "1.1.3"}) {
    Calpeno::auto_ptr<XmlImage> image(new XmlImage(series));
    series.addImage(uid, image);
  }
  // The current image and the one before it are both deleted, so the reset has to step back twice
  // to reach "1.1.1".
  series.resetLastImageUID(Series("1", {"1.1.3", "1.1.2"}));
  EXPECT_EQ(series.currentImageUid(), "1.1.1");
  series.resetLastImageUID(Series("1", {"1.1.2"}));  // current not deleted: unchanged
  EXPECT_EQ(series.currentImageUid(), "1.1.1");
  series.resetLastImageUID(Series("1", {"1.1.1", "1.1.2", "1.1.3"}));  // all deleted: unchanged
  EXPECT_EQ(series.currentImageUid(), "1.1.1");
}

TEST(PatientAliases, EqualityOrderMergeAndLookup) {
  TestSupport::LogCapture log;
  PatientAliasComponent list;
  EXPECT_TRUE(list.AddPatientAlias(Alias("1", "Doe^John", "19700101", "u1")));
  EXPECT_FALSE(list.AddPatientAlias(Alias("1", "Doe^John", "19700101", "u2")));  // user does not count
  EXPECT_TRUE(list.AddPatientAlias(Alias("2", "Roe^Jane", "19800101")));
  Calpeno::auto_ptr<SOS::Element> tree = list.writeSOS();
  const SOS::MultiElementValue& children = tree->getMultiElement();
  ASSERT_EQ(children.size(), 2);
  // The alias added first is also the first child written.
  EXPECT_EQ((*children.beginNoSort())->getMultiElement().getElement("MRN").getSingle().value(), "1");

  // HasAlias: a look-up that raises no duplicate alert.
  struct Recorder : StudyDataVerifier::DuplicateSubscriber {
    // Counts the alerts, so that the test can show the look-ups below raise none.
    int events = 0;
    void receiveEvent(const ACE_CString&, const StudyDataVerifier::DuplicateStudyEvent&) override { ++events; }
  } recorder;
  // The verifier is handed a pointer to a local object, so it has to be unregistered before the
  // test ends. The checks in between are EXPECTs, which do not return early and skip that.
  StudyDataVerifier::registerForDuplicateUIDNotification(&recorder);
  // "02" finds the listed MRN "2" although the name differs, so the leading zero does not count.
  EXPECT_TRUE(list.HasAlias(*Alias("02", "X", ""), 2, "1.2.3"));
  // The MRN "9" is not listed; the match comes from the name, compared without regard to case,
  // with an equal birth date.
  EXPECT_TRUE(list.HasAlias(*Alias("9", "DOE^JOHN", "19700101"), 1, "1.2.3"));
  EXPECT_FALSE(list.HasAlias(*Alias("9", "Other", ""), 1, "1.2.3"));
  EXPECT_FALSE(PatientAliasComponent().HasAlias(*Alias("1", "Doe^John", "19700101"), 1, "1.2.3"));
  StudyDataVerifier::unregisterFromDuplicateUIDNotification(&recorder);
  EXPECT_EQ(recorder.events, 0);

  PatientAliasComponent other;
  other.AddPatientAlias(Alias("1", "Doe^John", "19700101"));
  other.AddPatientAlias(Alias("3", "New", ""));
  // Alias "1" is already listed and is only logged, unlike a deleted image merged twice, which
  // throws. The merge goes on to "3", so 2 + 1 = 3.
  list.Merge(true, other);
  EXPECT_TRUE(log.Contains("The Patient Alias has already been added"));
  EXPECT_EQ(list.GetNumPatientAlias(), 3u);
  PatientAliasComponent absent;
  absent.AddPatientAlias(Alias("77", "None", ""));
  // Taking back an alias that is not listed changes nothing and does not throw.
  list.Merge(false, absent);
  EXPECT_EQ(list.GetNumPatientAlias(), 3u);
  // Removes "1" and "3" and leaves "2", so 3 - 2 = 1.
  list.Merge(false, other);
  EXPECT_EQ(list.GetNumPatientAlias(), 1u);

  // Reading: an alias without ALIAS_DATE is dropped and the list reads false.
  Calpeno::auto_ptr<SOS::Element> broken = Alias("5", "B", "")->writeSOS();
  broken->getMultiElement().erase("ALIAS_DATE");
  SOS::Element listTree(ACE_CString("PATIENT_ALIAS_COMPONENT"));
  listTree.addMultiElement().addElement(*broken);
  PatientAliasComponent read;
  EXPECT_FALSE(read.readSOS(listTree));
  EXPECT_EQ(read.GetNumPatientAlias(), 0u);
  EXPECT_TRUE(read.readSOS(SOS::Element(ACE_CString("PATIENT_ALIAS_COMPONENT"))));
}

}  // namespace
