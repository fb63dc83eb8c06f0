// The image, coefficient and component resources: their bodies, the
// zero-copy paths from a memory stream beside the path of any other stream,
// and the bodies they refuse (lengths and counts the body cannot hold, a
// reply without a body).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/RestCoefficients.h"
#include "restclients/DevivOroradezuToolkit/RestComponent.h"
#include "restclients/DevivOroradezuToolkit/RestComponentSizeInformation.h"
#include "restclients/DevivOroradezuToolkit/RestImageComponentCrc.h"
#include "restclients/DevivOroradezuToolkit/RestImageEntity.h"
#include "restclients/DevivOroradezuToolkit/RestInitImageEntity.h"
#include "restclients/DevivOroradezuToolkit/RestModalityLutInVersionInfo.h"
#include "restclients/DevivOroradezuToolkit/tests/TestStreams.h"

namespace {

using namespace Tolvane::Qen::DevivOroradezu::Toolkit;
using namespace ResourceTesting;
namespace Common = Tolvane::Qen::DevivOroradezu::Common;
using R = Common::RepresentationConstants;

// Compared through EXPECT_STREQ with the text of the thrown exception, so the whole sentence
// counts: a change of one word or of the final full stop in the stream's message fails the test of
// truncated bodies.
constexpr const char* kIntegerText = "Stream read exception: can not read an entire integer from the stream.";

// Copies GetUsedSize() bytes and gives an empty vector when no data pointer is held, so an entity
// without data compares equal to {}. It suits entities read from a memory stream, where the used
// size follows the data. After a read from another stream the used size can exceed the buffer, and
// the byte count has to come from the sent size.
Bytes EntityBytes(const Common::ImageEntity& e) {
  return e.GetData() ? Bytes(e.GetData(), e.GetData() + e.GetUsedSize()) : Bytes();
}

// Request and reply have different layouts. The write turns the block (true, 2, -1, 3, 4, 5) into
// 13 bytes: three leading ones, then five 16-bit values, low byte first, with -1 as FF FF. The
// read takes 32-bit counts and lengths instead and fills the Coefficients object that was set
// before.
TEST(RestCoefficients, SendsTheRequestBlocksAndLoadsTheReplyBlocks) {
  RestCoefficients resource;
  TSharedPtr<Common::Coefficients> coefficients(new Common::Coefficients());
  resource.SetCoefficients(coefficients);
  coefficients->AddRequestBlock(true, 2, -1, 3, 4, 5);
  auto sent = Memory({});
  ASSERT_TRUE(resource.WriteDataToStream(sent, R::VexelonCoeffV1));
  EXPECT_EQ(Drain(*sent), (Bytes{1, 0, 1, 2, 0, 0xFF, 0xFF, 3, 0, 4, 0, 5, 0}));

  // A block count of 2, then each block as its length and its bytes: 4 + (4 + 3) + (4 + 1) = 16
  // bytes in all. The stream size expected below is 4, which is 3 + 1, the block contents without
  // the count and length fields.
  const Bytes reply = Body().I32(2).I32(3).Raw({7, 8, 9}).I32(1).Raw({6}).bytes;
  for (bool memory : {true, false}) {
    // Drops the blocks of the round before, so that the count of 2 can only come from this read.
    coefficients->Clear();
    ASSERT_TRUE(
        resource.ReadDataFromStream(memory ? TSharedPtr<IStream>(Memory(reply)) : Plain(reply, false), R::OctetStream));
    ASSERT_EQ(coefficients->GetBlockCount(), 2u);
    EXPECT_EQ(resource.GetStreamSize(R::VexelonCoeffV1), 4);
  }
  // A type that the class does not support gives -1 instead of a size, although blocks are held.
  EXPECT_EQ(resource.GetStreamSize(R::ImageComponentV1), -1);
  // A reply without a body has no blocks: refused, not a thrown usage error.
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::VexelonCoeffV1));

  // With no Coefficients set, the size query dereferences an empty TSharedPtr, and the pointer
  // class throws. Callers have to set the value object before they ask for a size.
  RestCoefficients empty;
  try {
    (void)empty.GetStreamSize(R::VexelonCoeffV1);
    FAIL() << "no Coefficients held";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "TBasicSharedPtr< T >::operator->( void ) const: uninitialized pointer usage");
  }
}

// From a memory stream the first 4 bytes become the sent size and whatever follows becomes the
// data, with the used size set to the count of bytes found. The two sizes are not compared: a sent
// size of 1000 followed by 6 bytes is accepted and gives a used size of 6.
TEST(RestImageEntity, MemoryBodyIsCopiedOnceFromTheStreamBuffer) {
  struct Case {
    const char* name;
    uint32_t sentSize;
    Bytes data;
  };
  const Case cases[] = {
      {"sent size only (4-byte body)", 77, {}},
      {"sent size agrees", 5, Pattern(5)},
      {"sent size disagrees with what follows", 1000, Pattern(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestImageEntity resource;
    TSharedPtr<Common::ImageEntity> entity(new Common::ImageEntity());
    resource.SetImageEntity(entity);
    auto body = Memory(Body().U32(c.sentSize).Raw(c.data).bytes);
    ASSERT_TRUE(resource.ReadDataFromStream(body, R::VexelonCoeffV1));
    EXPECT_EQ(entity->GetSentSize(), c.sentSize);
    EXPECT_EQ(entity->GetUsedSize(), c.data.size());
    EXPECT_EQ(EntityBytes(*entity), c.data);
    EXPECT_TRUE(entity->IsDataOwned());  // its own copy: the body may go
    // The size reported is the sent size, not the number of bytes held, and the representation
    // does not matter: the first case reports 77 with no data at all.
    EXPECT_EQ(resource.GetStreamSize("x/any"), static_cast<int64_t>(c.sentSize));
  }
}

// A stream that is not a memory stream follows the opposite rule: the sent size decides how many
// bytes are taken. With a sent size of 6 the trailing 0xEE stays out of the data, and a sent size
// larger than the rest of the body is refused instead of accepted.
TEST(RestImageEntity, OtherStreamsGiveExactlySentSizeBytes) {
  RestImageEntity resource;
  TSharedPtr<Common::ImageEntity> entity(new Common::ImageEntity());
  resource.SetImageEntity(entity);
  // A used size unlike the sent size, so the checks below can tell which of the two the read goes
  // by and whether it sets the used size.
  entity->SetUsedSize(100);  // left as it was; the data holds sent-size bytes
  const Bytes data = Pattern(6);
  ASSERT_TRUE(resource.ReadDataFromStream(Plain(Body().U32(6).Raw(data).U8(0xEE).bytes), R::OctetStream));
  EXPECT_EQ(entity->GetSentSize(), 6u);
  EXPECT_EQ(entity->GetUsedSize(), 100u);
  ASSERT_NE(entity->GetData(), nullptr);
  EXPECT_EQ(Bytes(entity->GetData(), entity->GetData() + 6), data);
  EXPECT_TRUE(entity->IsDataOwned());
  // A copy of the entity reads no more than the bytes that arrived.
  const Common::ImageEntity copy(*entity);
  // The entity now says 100 used bytes over a buffer of 6. A copy made by the used size would read
  // 94 bytes past the end, so the copy has to go by what was really stored.
  EXPECT_EQ(Bytes(copy.GetData(), copy.GetData() + 6), data);

  // A sent size the body cannot hold is refused before anything is allocated.
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(Body().U32(1000).Raw(data).bytes), R::OctetStream));
  // The largest length. Adding the 4-byte field to it in 32 bits would wrap to 3, which fits the
  // 4-byte body, so the check must not be written as such a sum.
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(Body().U32(0xFFFFFFFF).bytes), R::OctetStream));
  // A body that cannot seek, one under the image-component type, no body.
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(Body().U32(0).bytes, false), R::OctetStream));
  // The body itself would do, a seekable one with a sent size of 0; the representation alone
  // causes the refusal.
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Body().U32(0).bytes), R::ImageComponentV1));
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
  // Writing is refused even under the class type with an entity set: this resource is only read.
  EXPECT_FALSE(resource.WriteDataToStream(Memory({}), R::VexelonCoeffV1));
}

// The fixed part of the record, 2 * 4 + 7 * 2 = 22 bytes. Callers append the checksum count, the
// checksums, the data length and the data, so the count starts at offset 22 and, without
// checksums, the data length at 26. The third value is read as the rows, the fourth as the columns
// and the last as the coefficient bit depth.
Body InitHeader() { return Body().I32(3).I32(4).I16(512).I16(-1).I16(5).I16(6).I16(7).I16(8).I16(12); }

// Each round reads two bodies into the same entity, a full one and then a bare one, so that the
// second shows what a read leaves alone when a count or length is zero.
TEST(RestInitImageEntity, ReadsTheRecordFromEitherStream) {
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory body" : "plain body");
    RestInitImageEntity resource;
    TSharedPtr<Common::InitImageEntity> entity(new Common::InitImageEntity());
    resource.SetInitImageEntity(entity);
    // Before the first read there is no size to report.
    EXPECT_EQ(resource.GetStreamSize(R::OctetStream), -1);
    // 22 bytes of header, 4 + 2 * 4 for the checksums and 4 + 3 for the data make 41, the stream
    // size expected after the read.
    const Bytes body = InitHeader().I32(2).U32(0x11223344).U32(0xAABBCCDD).I32(3).Raw({9, 8, 7}).bytes;
    ASSERT_TRUE(
        resource.ReadDataFromStream(memory ? TSharedPtr<IStream>(Memory(body)) : Plain(body), R::VexelonInitImageV1));
    EXPECT_EQ(entity->GetVersion(), 3u);
    EXPECT_EQ(entity->GetFormat(), 4u);
    EXPECT_EQ(entity->GetRows(), 512);
    // The -1 in the header comes back as 65535: the columns are an unsigned 16-bit value.
    EXPECT_EQ(entity->GetCols(), 0xFFFF);
    EXPECT_EQ(entity->GetCoeffBitDepth(), 12);
    ASSERT_EQ(entity->GetLevelChecksumSize(), 2);
    // The bytes are copied into an array of 32-bit values, so the comparison does not depend on
    // the pointer type or alignment of the getter's result.
    uint32_t checksums[2];
    std::memcpy(checksums, entity->GetLevelChecksums(), sizeof checksums);
    EXPECT_EQ(checksums[0], 0x11223344u);
    EXPECT_EQ(checksums[1], 0xAABBCCDDu);
    ASSERT_EQ(entity->GetDataLength(), 3u);
    EXPECT_EQ(Bytes(entity->GetData(), entity->GetData() + 3), (Bytes{9, 8, 7}));
    EXPECT_EQ(resource.GetStreamSize("x/any"), static_cast<int64_t>(body.size()));

    // 30 bytes, no checksums and no data: read, and both stay as they were.
    const Bytes bare = InitHeader().I32(0).I32(0).bytes;
    ASSERT_EQ(bare.size(), 30u);
    ASSERT_TRUE(resource.ReadDataFromStream(Memory(bare), R::OctetStream));
    EXPECT_EQ(entity->GetLevelChecksumSize(), 2);
    EXPECT_EQ(entity->GetDataLength(), 3u);
    // The size follows the last body read, 30 bytes, while the checksums and data still held came
    // from the 41-byte one. It therefore does not describe what the entity holds.
    EXPECT_EQ(resource.GetStreamSize(R::OctetStream), 30);
  }
}

// Counts and lengths that cannot be right make the read return false, with no exception, and
// neither the checksums nor the data are set.
TEST(RestInitImageEntity, RefusesCountsAndLengthsTheBodyCannotHold) {
  struct Case {
    const char* name;
    Bytes body;
  };
  // The first body really holds its 1200 checksum bytes, so only the limit of 255 refuses it. In
  // the third, 3 checksums need 12 bytes and 8 follow. A count of 2^31-1 needs 8589934588 bytes,
  // which cut to 32 bits is -4 when signed, so the product has to be checked in a wider type or
  // avoided by a division.
  const Case cases[] = {
      // The entity keeps at most 255 checksums: 300 would be cut to 44.
      {"300 checksums", InitHeader().I32(300).Raw(Bytes(1200, 1)).I32(0).bytes},
      {"negative checksum count", InitHeader().I32(-1).I32(0).bytes},
      {"checksum block beyond the body", InitHeader().I32(3).U32(1).U32(2).bytes},
      {"checksum count of 2^31-1", InitHeader().I32(0x7FFFFFFF).bytes},
      {"negative data length", InitHeader().I32(0).I32(-5).bytes},
      {"data beyond the body", InitHeader().I32(0).I32(10).Raw({1, 2, 3}).bytes},
      {"data length of 2^31-1", InitHeader().I32(0).I32(0x7FFFFFFF).bytes},
  };
  for (const Case& c : cases) {
    for (bool memory : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (memory ? ", memory body" : ", plain body"));
      RestInitImageEntity resource;
      // A fresh entity for each case, so the zero count and length checked below cannot hide
      // values from an earlier body.
      TSharedPtr<Common::InitImageEntity> entity(new Common::InitImageEntity());
      resource.SetInitImageEntity(entity);
      EXPECT_FALSE(
          resource.ReadDataFromStream(memory ? TSharedPtr<IStream>(Memory(c.body)) : Plain(c.body), R::OctetStream));
      EXPECT_EQ(entity->GetVersion(), 3u);  // fields read before the refusal stay
      EXPECT_EQ(entity->GetLevelChecksumSize(), 0);
      EXPECT_EQ(entity->GetDataLength(), 0u);
    }
  }
}

// A body that ends inside a fixed field is reported by an exception, unlike a count or length the
// body cannot hold, which gives false. Callers have to handle both.
TEST(RestInitImageEntity, ABodyEndingInsideAnIntegerThrowsTheStreamReadError) {
  RestInitImageEntity resource;
  resource.SetInitImageEntity(TSharedPtr<Common::InitImageEntity>(new Common::InitImageEntity()));
  // The cuts fall before the version, inside it, inside the rows (offset 8), inside the checksum
  // count (offset 22) and inside the data length (offset 26). A cut of 29 is one byte short of the
  // complete 30.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{9}, size_t{25}, size_t{29}}) {
    SCOPED_TRACE(cut);
    Bytes body = InitHeader().I32(0).I32(0).bytes;
    body.resize(cut);
    try {
      resource.ReadDataFromStream(Memory(body), R::OctetStream);
      // ADD_FAILURE does not leave the test, so the remaining cuts are still tried.
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), kIntegerText);
    }
  }
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
  // The body is complete; it is refused because the stream cannot seek.
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(InitHeader().I32(0).I32(0).bytes, false), R::OctetStream));
}

// The component takes a memory body over as its data stream without copying, so the caller and the
// component then use one stream with one position. Another stream's data is copied into a stream
// of the component's own.
TEST(RestComponent, MemoryBodyIsSharedOtherBodiesAreCopied) {
  const Bytes header = Body().U32(40).I32(-2).U32(30).U32(64).bytes;
  // 16 bytes from a memory stream: the component holds that very stream, at its end.
  {
    RestComponent resource;
    TSharedPtr<Common::Component> component(new Common::Component());
    resource.SetComponent(component);
    auto body = Memory(header);
    ASSERT_TRUE(resource.ReadDataFromStream(body, R::ImageComponentV1));
    EXPECT_EQ(component->GetData().Get(), body.Get());
    // The position stands right after the 16-byte header, so the header is not part of what a
    // reader of the component's data gets next. Moving the caller's stream would move this one
    // too.
    EXPECT_EQ(component->GetData()->GetPosition(), 16);
    EXPECT_EQ(component->GetSentSize(), 40u);
    EXPECT_EQ(component->GetComponentType(), -2);
    EXPECT_EQ(component->GetUsedSize(), 30u);
    EXPECT_EQ(component->GetAllocatedSize(), 64u);
  }
  // The data after the header, from memory (shared) and plain (copied).
  const Bytes data = Pattern(2500);
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory body" : "plain body");
    RestComponent resource;
    TSharedPtr<Common::Component> component(new Common::Component());
    resource.SetComponent(component);
    const Bytes bytes = Body().Raw(header).Raw(data).bytes;
    // The plain stream cannot seek and is accepted, because this record has no length that must be
    // checked against the rest of the body: the data simply runs to its end.
    TSharedPtr<IStream> body = memory ? TSharedPtr<IStream>(Memory(bytes)) : Plain(bytes, false);
    ASSERT_TRUE(resource.ReadDataFromStream(body, R::OctetStream));
    // Pointer identity must agree with the kind of stream: true for the memory body, false for the
    // plain one.
    EXPECT_EQ(component->GetData().Get() == body.Get(), memory);
    EXPECT_EQ(Drain(*component->GetData()), data);
    // The size stays unknown even with a component held.
    EXPECT_EQ(resource.GetStreamSize(R::OctetStream), -1);
  }
  RestComponent resource;
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(header), R::OctetStream));  // no Component held
  resource.SetComponent(TSharedPtr<Common::Component>(new Common::Component()));
  // One byte short of the header gives false here, where RestInitImageEntity throws.
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Bytes(header.begin(), header.begin() + 15)), R::OctetStream));
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
}

// The record is three 32-bit sizes, 12 bytes. Each one is stored as soon as it is read, so a false
// result does not mean the value object is unchanged.
TEST(RestComponentSizeInformation, ReadsThreeSizesAndKeepsThoseBeforeAShortOne) {
  RestComponentSizeInformation resource;
  // A complete body, refused because there is no object to store the sizes in.
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Body().U32(1).U32(2).U32(3).bytes), R::OctetStream));
  TSharedPtr<Common::ComponentSizeInformation> info(new Common::ComponentSizeInformation());
  resource.SetComponentSizeInformation(info);
  // 8 bytes hold two of the three sizes: 11 and 22 are stored and the third keeps its initial 0.
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Body().U32(11).U32(22).bytes), R::OctetStream));
  EXPECT_EQ(info->GetComponentSizeInBytes(), 11u);
  EXPECT_EQ(info->GetPart10HeaderSizeInBytes(), 22u);
  EXPECT_EQ(info->GetPart10EstimatedFrameSizeInBytes(), 0u);
  ASSERT_TRUE(
      resource.ReadDataFromStream(Plain(Body().U32(1).U32(2).U32(3).bytes, false), R::ComponentSizeInformationV1));
  EXPECT_EQ(info->GetPart10EstimatedFrameSizeInBytes(), 3u);
  // A fixed 3 * 4 bytes under a supported type, and -1 under any type the class does not know, as
  // the next line checks.
  EXPECT_EQ(resource.GetStreamSize(R::OctetStream), 12);
  EXPECT_EQ(resource.GetStreamSize(R::VexelonCoeffV1), -1);
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
}

// The record is one flag byte and a 32-bit checksum, 5 bytes in all. The values live in the
// resource itself, so no value object has to be set before a read.
TEST(RestImageComponentCrc, FlagByteIsABooleanAndEachFieldIsChecked) {
  RestImageComponentCrc resource;
  EXPECT_FALSE(resource.GetIsCrcEnabled());
  EXPECT_EQ(resource.GetCrc(), 0u);
  // A flag byte of 2 shows that any nonzero byte is meant to count as true, not just 1.
  ASSERT_TRUE(resource.ReadDataFromStream(Memory(Body().U8(2).U32(0xCAFEF00D).bytes), R::ImageComponentCRCV1));
  EXPECT_TRUE(resource.GetIsCrcEnabled());
  EXPECT_EQ(resource.GetCrc(), 0xCAFEF00Du);
  ASSERT_TRUE(resource.ReadDataFromStream(Plain(Body().U8(0).U32(5).bytes, false), R::OctetStream));
  EXPECT_FALSE(resource.GetIsCrcEnabled());
  // Two of the four checksum bytes are there. The flag was false after the read before, so finding
  // it true shows that it was replaced, while the checksum keeps its old 5.
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Body().U8(1).Raw({1, 2}).bytes), R::OctetStream));
  EXPECT_TRUE(resource.GetIsCrcEnabled());  // the flag read before stays
  EXPECT_EQ(resource.GetCrc(), 5u);
  EXPECT_EQ(resource.GetStreamSize(R::OctetStream), 5);
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
}

// The two directions differ: a reply carries a 32-bit length before the bytes, a request only the
// bytes. What this class writes is therefore not a body it can read back.
TEST(RestModalityLutInVersionInfo, RawRequestLengthPrefixedReply) {
  RestModalityLutInVersionInfo resource;
  TSharedPtr<Common::ModalityLutInVersionInfo> info(new Common::ModalityLutInVersionInfo());
  resource.SetModalityLutInVersionInfo(info);
  const Bytes ten = Pattern(10);
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory body" : "plain body");
    const Bytes body = Body().U32(10).Raw(ten).bytes;
    ASSERT_TRUE(resource.ReadDataFromStream(memory ? TSharedPtr<IStream>(Memory(body)) : Plain(body),
                                            R::RetrieveMLUTInversionInfoV1));
    // The size counts the bytes held, which is also what a write sends, and leaves out the 4-byte
    // length field.
    EXPECT_EQ(resource.GetStreamSize(R::OctetStream), 10);  // the body had 14 bytes
    // A length of 0 keeps what was there.
    ASSERT_TRUE(resource.ReadDataFromStream(Memory(Body().U32(0).bytes), R::OctetStream));
    // GetInVersionInfo returns the pointer and sets the length through its argument, so the length
    // is checked before the range is built from it.
    int32_t length = 0;
    const unsigned char* bytes = info->GetInVersionInfo(length);
    ASSERT_EQ(length, 10);
    EXPECT_EQ(Bytes(bytes, bytes + length), ten);
  }
  auto sent = Memory({});
  ASSERT_TRUE(resource.WriteDataToStream(sent, R::OctetStream));
  EXPECT_EQ(Drain(*sent), ten);  // raw, no length field

  // Lengths the body cannot hold are refused before anything is allocated,
  // and the held data stays.
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Body().U32(11).Raw(ten).bytes), R::OctetStream));
  // 0xFFFFFFF0 is -16 as a signed 32-bit number, so a signed comparison with the 10 bytes that
  // follow would let it pass.
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(Body().U32(0xFFFFFFF0).Raw(ten).bytes), R::OctetStream));
  EXPECT_EQ(info->GetInVersionInfoSizeInBytes(), 10);
  // The length is right, but the stream cannot seek, and that is enough for a refusal.
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(Body().U32(10).Raw(ten).bytes, false), R::OctetStream));
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
}

}  // namespace
