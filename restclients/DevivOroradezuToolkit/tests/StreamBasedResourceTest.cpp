// The stream-based resource: its body (u32 length, payload), the held stream
// it sends from and appends to, and the bodies it refuses.
#include <gtest/gtest.h>

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/StreamBasedResources.h"
#include "restclients/DevivOroradezuToolkit/tests/TestStreams.h"

namespace {

using namespace Tolvane::Qen::DevivOroradezu::Toolkit;
using namespace ResourceTesting;
using R = Tolvane::Qen::DevivOroradezu::Common::RepresentationConstants;

TEST(StreamBasedResource, SetStreamTakesOnlyAcceptedTypesAndKeepsThePreviousOtherwise) {
  RestPresentationStateEntity resource;
  EXPECT_EQ(resource.GetResourceRepresentation(), R::PresentationStateV1);
  EXPECT_EQ(resource.GetStreamSize(R::OctetStream), -1);  // nothing held
  auto first = Memory(Pattern(5));
  ASSERT_TRUE(resource.SetStream(first, R::PresentationStateV1));
  EXPECT_FALSE(resource.SetStream(Memory(Pattern(9)), R::DicomPart10HeaderV1));
  EXPECT_FALSE(resource.SetStream(Memory(Pattern(9)), "Application/Octet-Stream"));
  EXPECT_EQ(resource.GetStream().Get(), first.Get());
  EXPECT_EQ(resource.GetResourceRepresentation(), R::PresentationStateV1);
  EXPECT_EQ(resource.GetStreamSize(R::OctetStream), 5);
  EXPECT_EQ(resource.GetStreamSize(R::DicomPart10HeaderV1), -1);
  ASSERT_TRUE(resource.SetStream(Plain(Pattern(5), false), R::OctetStream));
  EXPECT_EQ(resource.GetStreamSize(R::OctetStream), -1);  // cannot seek
}

TEST(StreamBasedResource, WritesTheLengthThenThePayload) {
  const Bytes payload = Pattern(3000);  // several 1024-byte chunks from a plain stream
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory stream held" : "plain stream held");
    RestDicomPart10Header resource;
    auto target = Memory({});
    EXPECT_FALSE(resource.WriteDataToStream(target, R::OctetStream));  // nothing held: nothing written
    EXPECT_EQ(target->GetLength(), 0);
    ASSERT_TRUE(resource.SetStream(memory ? TSharedPtr<IStream>(Memory(payload)) : Plain(payload), R::OctetStream));
    EXPECT_FALSE(resource.WriteDataToStream(target, R::TransferTestV1));
    ASSERT_TRUE(resource.WriteDataToStream(target, R::DicomPart10HeaderV1));
    EXPECT_EQ(Drain(*target), Body().U32(3000).Raw(payload).bytes);
  }
  // Sent twice, as the REST accessor repeats a request answered with 415:
  // the second body carries the payload again, not a bare length field.
  RestTransferTest resource;
  ASSERT_TRUE(resource.SetStream(Memory(payload), R::OctetStream));
  auto first = Memory({}), second = Memory({});
  ASSERT_TRUE(resource.WriteDataToStream(first, R::OctetStream));
  ASSERT_TRUE(resource.WriteDataToStream(second, R::TransferTestV1));
  EXPECT_EQ(Drain(*second), Body().U32(3000).Raw(payload).bytes);
  // A held stream that yields fewer bytes than its length (forward-only,
  // partly read already): refused.
  TSharedPtr<IStream> partlyRead = Plain(payload, false);
  unsigned char skipped[100];
  ASSERT_EQ(partlyRead->Read(skipped, sizeof skipped, 0, sizeof skipped), 100);
  ASSERT_TRUE(resource.SetStream(partlyRead, R::OctetStream));
  EXPECT_FALSE(resource.WriteDataToStream(Memory({}), R::OctetStream));
}

TEST(StreamBasedResource, ReadAppendsThePayloadToTheHeldStream) {
  // No stream held and a zero length: an empty memory stream is held after.
  RestTransferTest empty;
  ASSERT_TRUE(empty.ReadDataFromStream(Memory(Body().U32(0).bytes), R::OctetStream));
  ASSERT_TRUE(empty.GetStream());
  EXPECT_EQ(empty.GetStream()->GetLength(), 0);

  // Sent and then filled by one reply: request payload, then the reply's.
  // Callers know what they sent; the held stream keeps both.
  for (bool memoryBody : {true, false}) {
    SCOPED_TRACE(memoryBody ? "memory body" : "plain body");
    RestDicomPart10Header resource;
    ASSERT_TRUE(resource.SetStream(Memory({'r', 'e', 'q'}), R::OctetStream));
    auto sent = Memory({});
    ASSERT_TRUE(resource.WriteDataToStream(sent, R::OctetStream));
    const Bytes reply = Body().U32(4).Raw({'r', 'e', 'p', 'l'}).U8('x').bytes;  // a byte after the payload is ignored
    ASSERT_TRUE(resource.ReadDataFromStream(memoryBody ? TSharedPtr<IStream>(Memory(reply)) : Plain(reply, false),
                                            R::OctetStream));
    auto held = resource.GetStream();
    held->PutPosition(0);
    EXPECT_EQ(Drain(*held), (Bytes{'r', 'e', 'q', 'r', 'e', 'p', 'l'}));
  }
}

TEST(StreamBasedResource, RefusesBodiesItCannotTakeWhole) {
  struct Case {
    const char* name;
    Bytes body;
    bool seekable;
  };
  // A length beyond the body, from a body that can tell its length and from
  // one that cannot: the read fails instead of reporting a short payload.
  const Case cases[] = {
      {"length beyond a memory body", Body().U32(10).Raw({1, 2, 3}).bytes, true},
      {"length beyond a seekable plain body", Body().U32(10).Raw({1, 2, 3}).bytes, true},
      {"length beyond a forward-only body", Body().U32(10).Raw({1, 2, 3}).bytes, false},
      {"huge length", Body().U32(0xFFFFFFFF).Raw({1}).bytes, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestAncillaryComponent resource;
    TSharedPtr<IStream> body = i++ == 0 ? TSharedPtr<IStream>(Memory(c.body)) : Plain(c.body, c.seekable);
    EXPECT_FALSE(resource.ReadDataFromStream(body, R::AncillaryComponentV1));
  }

  // A reply without a body is no payload of length 0.
  RestAncillaryComponent noBody;
  EXPECT_FALSE(noBody.ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));

  // A held stream that cannot copy into itself.
  RestStudyDocUpdate plainHeld;
  ASSERT_TRUE(plainHeld.SetStream(Plain({}), R::OctetStream));
  EXPECT_FALSE(plainHeld.ReadDataFromStream(Memory(Body().U32(2).Raw({1, 2}).bytes), R::OctetStream));
  EXPECT_TRUE(plainHeld.ReadDataFromStream(Memory(Body().U32(0).bytes), R::OctetStream));
}

}  // namespace
