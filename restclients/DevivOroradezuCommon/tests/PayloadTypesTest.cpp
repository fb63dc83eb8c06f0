// The copy and ownership rules of the payload value classes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/Component.h"
#include "restclients/DevivOroradezuCommon/ComponentSizeInformation.h"
#include "restclients/DevivOroradezuCommon/DicomPart10File.h"
#include "restclients/DevivOroradezuCommon/ImageEntity.h"
#include "restclients/DevivOroradezuCommon/InitImageEntity.h"
#include "restclients/DevivOroradezuCommon/ModalityLutInVersionInfo.h"
#include "restclients/DevivOroradezuCommon/MoveImagesInfo.h"
#include "restclients/DevivOroradezuCommon/PresentationStateNames.h"
#include "restclients/DevivOroradezuCommon/StudyAuditMessage.h"
#include "restclients/DevivOroradezuCommon/XmlEntity.h"

namespace {

using namespace Tolvane::Qen::DevivOroradezu::Common;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::IStream;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;

// The result is a new stream on each call, so a test can change or drop it without touching
// another. An empty text skips the write and leaves a stream of length 0.
Component::DataPtr StreamOf(const std::string& text) {
  Component::DataPtr s(new MemoryStream());
  if (!text.empty())
    s->Write(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()), 0,
             static_cast<int>(text.size()));
  return s;
}

// Takes the whole buffer by its length, wherever the read position stands, and does not stop at a
// zero byte.
std::string TextOf(MemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.GetInternalStreamBuffer()), static_cast<size_t>(s.GetLength()));
}

// The values differ from each other and from the defaults, so a member that a copy skips or mixes
// up can be told apart.
Component FilledComponent() {
  Component c;
  c.SetStudyId("1.2.3");
  // 0x80000000 is one more than INT32_MAX and would turn negative if the offset passed through a
  // signed 32-bit value.
  c.SetOffset(0x80000000u);
  c.SetSentSize(10);
  c.SetUsedSize(20);
  c.SetAllocatedSize(30);
  c.SetChunkSize(40);
  c.SetComponentType(-2);
  c.SetDataToReference(StreamOf("pixels"));
  return c;
}

TEST(Component, DataIsSharedByReferenceAndCopiedOnRequest) {
  Component c;
  EXPECT_TRUE(c.GetData().IsNull());
  Component::DataPtr data = StreamOf("abc");
  c.SetDataToReference(data);
  EXPECT_EQ(c.GetData().Get(), data.Get());
  c.SetDataAsCopy(*data);
  EXPECT_NE(c.GetData().Get(), data.Get());
  EXPECT_EQ(TextOf(*c.GetData()), "abc");
  const std::string big(3000, 'q');
  // The source stream is a temporary that is gone after this statement, so the 3000 bytes read
  // below must belong to the component itself.
  c.SetDataAsCopy(*StreamOf(big).Get());
  EXPECT_EQ(TextOf(*c.GetData()), big);
  Component::DataPtr readFrom = StreamOf("0123456789");
  readFrom->Seek(4, IStream::Begin);
  // The cast picks the overload for a general stream, which copies from the current position
  // onward: after the seek to 4, ten digits leave "456789".
  c.SetDataAsCopy(static_cast<IStream&>(*readFrom));
  EXPECT_EQ(TextOf(*c.GetData()), "456789");
  c.SetDataAsCopy(reinterpret_cast<const unsigned char*>("xy"), 2);
  EXPECT_EQ(TextOf(*c.GetData()), "xy");
}

// Copying keeps chunk size and component type apart from the rest. A constructed copy has 0 for
// both although the source holds 40 and -2, and an assigned one keeps the target's own values.
TEST(Component, CopiesTakeLocationAndOwnDataButNotChunkOrType) {
  const Component source = FilledComponent();
  Component copy(source);
  EXPECT_EQ(copy.GetStudyId(), "1.2.3");
  EXPECT_EQ(copy.GetOffset(), 0x80000000u);
  EXPECT_EQ(copy.GetSentSize(), 10u);
  EXPECT_EQ(copy.GetUsedSize(), 20u);
  EXPECT_EQ(copy.GetAllocatedSize(), 30u);
  EXPECT_EQ(copy.GetChunkSize(), 0u);
  EXPECT_EQ(copy.GetComponentType(), 0);
  ASSERT_FALSE(copy.GetData().IsNull());
  EXPECT_NE(copy.GetData().Get(), source.GetData().Get());
  EXPECT_EQ(TextOf(*copy.GetData()), "pixels");

  Component assigned;
  // Set before the assignment so that the target's values differ from both the defaults and the
  // source's 40 and -2.
  assigned.SetChunkSize(7);
  assigned.SetComponentType(3);
  assigned = source;
  EXPECT_EQ(assigned.GetChunkSize(), 7u);
  EXPECT_EQ(assigned.GetComponentType(), 3);
  EXPECT_EQ(TextOf(*assigned.GetData()), "pixels");
}

// A source without data clears the target's data, in assignment as in CopyFrom. XmlEntity below
// follows the opposite rule.
TEST(Component, ComponentWithoutDataCopiesAsOneWithoutData) {
  const Component empty;
  Component constructed(empty);
  EXPECT_TRUE(constructed.GetData().IsNull());
  Component assigned = FilledComponent();
  assigned = empty;
  EXPECT_TRUE(assigned.GetData().IsNull());
  EXPECT_EQ(assigned.GetStudyId(), "");
  Component viaCopyFrom = FilledComponent();
  viaCopyFrom.CopyFrom(empty);
  EXPECT_TRUE(viaCopyFrom.GetData().IsNull());
}

TEST(ImageEntity, ReferenceIsKeptAndCopiesOwnUsedSizeBytes) {
  unsigned char callers[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    // The true argument stores the caller's pointer instead of a copy, so the buffer must live as
    // long as the entity does.
    ImageEntity byReference("s", callers, true, 1, 2, 8, 16);
    EXPECT_EQ(byReference.GetData(), callers);
    EXPECT_FALSE(byReference.IsDataOwned());
    EXPECT_EQ(byReference.GetOffset(), 1u);
  }  // the caller's buffer is not released (ASan would see a bad free)

  ImageEntity copied;
  copied.SetUsedSize(3);  // the copy takes the used size at the time of the call
  copied.SetData(callers, false);
  EXPECT_TRUE(copied.IsDataOwned());
  EXPECT_NE(copied.GetData(), callers);
  EXPECT_EQ(0, std::memcmp(copied.GetData(), callers, 3));

  // A null pointer with a copy request leaves no data, yet the entity still reports ownership.
  // IsDataOwned therefore does not tell whether there is data.
  ImageEntity none;
  none.SetData(nullptr, false);
  EXPECT_EQ(none.GetData(), nullptr);
  EXPECT_TRUE(none.IsDataOwned());

  ImageEntity source("t", callers, true, 0, 0, 4, 4);
  source.SetUsedSize(6);  // grown after the data was set: only 4 bytes are there to copy
  ImageEntity copy(source);
  EXPECT_TRUE(copy.IsDataOwned());
  EXPECT_EQ(copy.GetUsedSize(), 6u);
  // The copy's buffer is as long as the used size, 6. The four bytes that exist are copied and the
  // last two are filled with zeros.
  const unsigned char expected[6] = {1, 2, 3, 4, 0, 0};
  EXPECT_EQ(0, std::memcmp(copy.GetData(), expected, 6));
}

TEST(InitImageEntity, ChecksumsAndDataAreCopiedAndNullChangesNothing) {
  const uint32_t sums[3] = {1, 0xA0B0C0D0u, 3};
  const unsigned char data[2] = {9, 8};
  InitImageEntity e(2, 1, -1, 512, 3, 4, 5, 64, 12, sums, 3, data, 2);
  // Rows are read back as an unsigned 16-bit value, so the -1 given to the constructor becomes
  // 65535.
  EXPECT_EQ(e.GetRows(), 0xFFFFu);
  EXPECT_EQ(e.GetLevelChecksumSize(), 3);
  ASSERT_NE(e.GetLevelChecksums(), nullptr);
  // Three checksums of four bytes each make the 12 bytes compared.
  EXPECT_EQ(0, std::memcmp(e.GetLevelChecksums(), sums, 12));
  // Null arguments are ignored rather than taken as a request to clear, so the three checksums and
  // two data bytes stay.
  e.SetLevelChecksums(nullptr, 0);
  e.SetData(nullptr, 0);
  EXPECT_EQ(e.GetLevelChecksumSize(), 3);
  EXPECT_EQ(e.GetDataLength(), 2u);
  InitImageEntity copy(e);
  EXPECT_EQ(copy.GetCols(), 512);
  EXPECT_EQ(copy.GetCoeffBitDepth(), 12);
  EXPECT_EQ(copy.GetLevelChecksumSize(), 3);
  EXPECT_NE(copy.GetData(), e.GetData());
  EXPECT_EQ(0, std::memcmp(copy.GetData(), data, 2));
  const InitImageEntity fresh;
  EXPECT_EQ(fresh.GetLevelChecksums(), nullptr);
  EXPECT_EQ(fresh.GetData(), nullptr);
}

TEST(XmlEntity, AssignmentFromEntityWithoutDataKeepsTargetData) {
  const unsigned char doc[3] = {'<', 'a', '>'};
  XmlEntity target(1, 1, 100, "3.0", "uri:a", doc, 3);
  const XmlEntity noData(2, 0, -1, "4.0", "uri:b", nullptr, 0);
  target = noData;
  EXPECT_EQ(target.GetCrc(), 2u);
  // The -1 passed as allocated size is kept as unsigned 32 bits and reads as 4294967295.
  EXPECT_EQ(target.GetAllocatedSize(), 0xFFFFFFFFu);
  EXPECT_EQ(target.GetVqkffVersion(), "4.0");
  EXPECT_EQ(target.GetUri(), "uri:b");
  // CRC, size, version and URI came from the source while the three document bytes stayed, so
  // after such an assignment the data and its CRC belong to different entities.
  ASSERT_EQ(target.GetDataLength(), 3u);
  EXPECT_EQ(0, std::memcmp(target.GetData(), doc, 3));
  XmlEntity copy(target);
  EXPECT_EQ(copy.GetDataLength(), 3u);
  EXPECT_NE(copy.GetData(), target.GetData());
}

TEST(ModalityLutInVersionInfo, EmptyUnlessBytesAndPositiveLength) {
  const unsigned char blob[4] = {1, 2, 3, 4};
  struct Case {
    const unsigned char* data;
    int32_t length;
    // The length expected back: the given one if bytes and a positive length came together,
    // otherwise 0.
    int32_t kept;
  };
  for (const Case& c : {Case{nullptr, 4, 0}, Case{blob, 0, 0}, Case{blob, -4, 0}, Case{blob, 4, 4}}) {
    ModalityLutInVersionInfo info(c.data, c.length);
    // Preset to a value no case expects, so a getter that failed to write its out parameter would
    // be noticed.
    int32_t length = -7;
    const unsigned char* bytes = info.GetInVersionInfo(length);
    EXPECT_EQ(length, c.kept);
    EXPECT_EQ(info.GetInVersionInfoSizeInBytes(), c.kept);
    if (c.kept) {
      EXPECT_NE(bytes, blob);
      ModalityLutInVersionInfo copy(info);
      EXPECT_EQ(0, std::memcmp(copy.GetInVersionInfo(length), blob, 4));
    } else {
      EXPECT_EQ(bytes, nullptr);
    }
  }
}

// Implements nothing but the type query and leaves the rest to IStream, which is enough to stand
// for a stream that cannot seek.
class ForwardOnly : public IStream {
 public:
  bool IsType(const char*) override { return false; }
};

TEST(DicomPart10File, TakesAWholeCopyOfASeekableStreamOnly) {
  DicomPart10File file;
  // Without a stream the size is -1, which keeps "nothing set" apart from an empty stream's 0.
  EXPECT_EQ(file.GetSopStreamSize(), -1);
  ForwardOnly forward;
  try {
    file.SetSopStream(forward);
    FAIL() << "no throw";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Only seekable streams can be set");
  }
  Component::DataPtr source = StreamOf("DICM-bytes");
  source->Seek(5, IStream::Begin);  // rewound before copying
  file.SetSopStream(*source);
  EXPECT_EQ(file.GetSopStreamSize(), 10);
  EXPECT_NE(file.GetSopStream().Get(), source.Get());
  EXPECT_EQ(TextOf(*file.GetSopStream()), "DICM-bytes");
}

// The constructor accepts a text in third place that none of the values read back contains. The
// seven other texts must still land in their own members, in the original as in the copy.
TEST(StudyAuditMessage, SecondTextIsNotKept) {
  const StudyAuditMessage m(7, "user", "SECOND", "app", "loc", "10.0.0.1", "alt", "pat", "acc");
  const StudyAuditMessage copy(m);
  for (const StudyAuditMessage* x : {&m, &copy}) {
    EXPECT_EQ(x->GetAccessType(), 7u);
    const std::vector<std::string> kept = {x->GetUserId(),          x->GetAppType(),         x->GetUserLocation(),
                                           x->GetUserIPAddress(),   x->GetAlternateUserId(), x->GetPatientId(),
                                           x->GetAccessionNumber()};
    EXPECT_EQ(kept, (std::vector<std::string>{"user", "app", "loc", "10.0.0.1", "alt", "pat", "acc"}));
  }
}

TEST(PlainValues, ConstructAndCopyEveryMember) {
  const MoveImagesInfo info(5, "u", "r", {"url1", "url2"}, {"i1"}, "s", "p", "n", "b", "x", "a", "d");
  MoveImagesInfo copy;
  // The target is made first and then assigned, so this runs the assignment operator and not the
  // copy constructor.
  copy = info;
  EXPECT_EQ(copy.GetAncillaryComponentCounter(), 5u);
  EXPECT_EQ(copy.GetStudyUrl(), (std::vector<std::string>{"url1", "url2"}));
  EXPECT_EQ(copy.GetImageList(), (std::vector<std::string>{"i1"}));
  // Listed in constructor order with a different letter for each member, so two swapped members
  // would show.
  const std::vector<std::string> texts = {copy.GetUser(),           copy.GetReason(),        copy.GetNewStudyUid(),
                                          copy.GetNewPatientId(),   copy.GetNewPatientName(),
                                          copy.GetNewPatientBirthDate(), copy.GetNewPatientSex(),
                                          copy.GetNewAccession(),   copy.GetNewStudyDate()};
  EXPECT_EQ(texts, (std::vector<std::string>{"u", "r", "s", "p", "n", "b", "x", "a", "d"}));

  PresentationStateNames names;
  names.AddPresentationStateName("b");
  names.AddPresentationStateName("a");
  // Names keep the order in which they were added; "b" before "a" would come out reversed if they
  // were sorted.
  EXPECT_EQ(PresentationStateNames(names).GetPresentationStateNames(), (std::vector<std::string>{"b", "a"}));

  ComponentSizeInformation size;
  size.SetSeriesUid("1.2");
  size.SetPart10EstimatedFrameSizeInBytes(0xFFFFFFFFu);
  const ComponentSizeInformation sizeCopy(size);
  EXPECT_EQ(sizeCopy.GetSeriesUid(), "1.2");
  EXPECT_EQ(sizeCopy.GetPart10EstimatedFrameSizeInBytes(), 0xFFFFFFFFu);
  // A size that was never set stays 0 and is not derived from the estimated frame size.
  EXPECT_EQ(sizeCopy.GetComponentSizeInBytes(), 0u);
}

}  // namespace
