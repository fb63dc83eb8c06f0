// Encodings of the interface types, held against the CDR rules written out
// by hand: alignment, counts, null strings, booleans, enumerations, Anys and
// repository ids.
#include "OrbSupport.h"

#include "ifacestubs/ServerUtilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;
using namespace IfaceStubsTest;

namespace {

// Builds the expected id from the prefix and a slash-separated scope, independently of the ids
// held in the stubs: "Calpeno/Service" becomes "IDL:", the prefix, then "/Calpeno/Service:1.0".
std::string repositoryId(const char* path) {
  return std::string("IDL:") + CALPENO_IDL_PREFIX + "/" + path + ":1.0";
}

// A read-only stream over the given bytes (in this machine's byte order).
struct InputStream {
  // Keeps its own copy of the bytes, so a temporary may be passed in. The stream points into that
  // copy, so data must stay declared before stream: members are initialised in declaration order.
  explicit InputStream(const Bytes& bytes) : data(bytes), stream(data.data(), data.size()) {}
  Bytes data;
  cdrMemoryStream stream;
};

}  // namespace

// Peers identify types by these exact strings, so a changed prefix or scope would break calls and
// narrowing between programs built from different stubs.
TEST(RepositoryIds, CarryThePrefixAndTheScopedPath) {
  EXPECT_EQ(repositoryId("Pingable"), Pingable::_PD_repoId);
  EXPECT_EQ(repositoryId("Calpeno/Service"), Calpeno::Service::_PD_repoId);
  EXPECT_EQ(repositoryId("Calpeno/Internal"), Calpeno::Internal::_PD_repoId);
  EXPECT_EQ(repositoryId("ServerUtilities/ServerUtility"), ServerUtilities::ServerUtility::_PD_repoId);
  EXPECT_EQ(repositoryId("VqkStudyFile/VqkStudy"), VqkStudyFile::VqkStudy::_PD_repoId);
  EXPECT_EQ(repositoryId("VqkStudyFile/VqkStudyBroker"), VqkStudyFile::VqkStudyBroker::_PD_repoId);
  EXPECT_EQ(repositoryId("VqkStudyFile/XmlData"), VqkStudyFile::_tc_XmlData->id());
  EXPECT_EQ(repositoryId("Calpeno/DateTime"), Calpeno::_tc_DateTime->id());
}

// One boolean octet, one padding octet to align the first short, then five shorts: 1 + 1 + 10 = 12
// bytes. The expected bytes are in little-endian order.
TEST(CdrEncoding, BlockRequestPadsAfterTheBoolean) {
  VqkStudyFile::BlockRequest request;
  request.FullLevel = 1;
  request.CoeffLevel = -1;
  request.RowPartitionNumber = 2;
  request.ColPartitionNumber = 3;
  request.FromQuant = 4;
  // Two different octets make the byte order visible: 06 comes before 05.
  request.ToQuant = 0x0506;
  Bytes bytes = encode(request);
  ASSERT_EQ(12u, bytes.size());
  bytes[1] = 0;  // the padding octet's value is not defined
  EXPECT_EQ((Bytes{0x01, 0x00, 0xFF, 0xFF, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x06, 0x05}), bytes);
}

TEST(CdrEncoding, InitImageResponseMembersInDeclarationOrder) {
  VqkStudyFile::InitImageResponse response;
  response.Version = 0x40000;
  response.Format = 5;
  response.Rows = 512;
  response.Cols = 500;
  response.QuantLevel = 0;
  response.QuantValue = 1;
  response.XformLevels = 0x0104;
  response.CoeffBitDepth = -2;
  response.LevelChecksums.length(2);
  response.LevelChecksums[0] = 0x11223344;
  response.LevelChecksums[1] = 0xA0B0C0D0;
  response.Data.length(3);
  response.Data[0] = 0xDE;
  response.Data[1] = 0xAD;
  response.Data[2] = 0x01;
  // The two longs and six shorts take 20 bytes, already a multiple of 4, so the checksum count
  // follows without padding. The checksums end at 32, the data count at 36 and the three data
  // bytes at 39, with no padding after them.
  const Bytes expected{
      0x00, 0x00, 0x04, 0x00,  // Version
      0x05, 0x00, 0x00, 0x00,  // Format
      0x00, 0x02, 0xF4, 0x01,  // Rows, Cols
      0x00, 0x00, 0x01, 0x00,  // QuantLevel, QuantValue
      0x04, 0x01, 0xFE, 0xFF,  // XformLevels, CoeffBitDepth
      0x02, 0x00, 0x00, 0x00,  // LevelChecksums: count
      0x44, 0x33, 0x22, 0x11, 0xD0, 0xC0, 0xB0, 0xA0,
      0x03, 0x00, 0x00, 0x00,  // Data: count, then the bytes
      0xDE, 0xAD, 0x01};
  EXPECT_EQ(expected, encode(response));
}

TEST(CdrEncoding, EmptySequencesAndMemberlessExceptions) {
  // An empty sequence is just its four-byte count.
  EXPECT_EQ((Bytes{0, 0, 0, 0}), encode(Calpeno::octetSeq()));

  // A user exception travels as its repository id, then its members.
  cdrMemoryStream stream;
  Calpeno::ExpiredToken expired;
  stream.marshalString(expired._rep_id());
  // With these stream operators >>= writes the value into the stream, and <<= reads it back.
  expired >>= stream;
  const std::string id = repositoryId("Calpeno/ExpiredToken");
  // Four bytes of length, the id and its NUL. The exception has no members, so it must add
  // nothing.
  EXPECT_EQ(4 + id.size() + 1, stream.bufSize());
}

TEST(CdrEncoding, NullStringsTravelAsEmptyStrings) {
  VqkStudyFile::CoefficientRequest request;
  request.Priority = VqkStudyFile::HIGH;
  // The cast selects the const char* assignment; a bare nullptr would fit several overloads.
  request.ImageUID = static_cast<const char*>(nullptr);
  Bytes expected{0x02, 0, 0, 0,   // Priority
                 0x01, 0, 0, 0,   // ImageUID: length with its NUL
                 0x00, 0, 0, 0,   // the NUL, then padding
                 0x00, 0, 0, 0};  // Requests: count 0
  Bytes bytes = encode(request);
  ASSERT_EQ(expected.size(), bytes.size());
  // The NUL sits at offset 8 and the next count must start at 12, so offsets 9 to 11 are padding
  // with no defined value. They are cleared before comparing.
  std::fill(bytes.begin() + 9, bytes.begin() + 12, 0);  // padding
  EXPECT_EQ(expected, bytes);

  InputStream in(expected);
  VqkStudyFile::CoefficientRequest decoded;
  decoded <<= in.stream;
  // The null does not survive the trip: a receiver gets a valid pointer to an empty string and
  // cannot tell the two apart.
  ASSERT_NE(nullptr, decoded.ImageUID.in());
  EXPECT_STREQ("", decoded.ImageUID.in());

  Calpeno::StringPair pair;
  pair.first = static_cast<const char*>(nullptr);
  pair.second = "b";
  Bytes pairBytes = encode(pair);
  // The first string takes 4 + 1 bytes and 3 of padding, the second 4 + 2, which makes 14.
  ASSERT_EQ(14u, pairBytes.size());
  std::fill(pairBytes.begin() + 5, pairBytes.begin() + 8, 0);  // padding
  EXPECT_EQ((Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'b', 0}), pairBytes);
}

namespace {

// The elements of a string sequence after a round trip through CDR.
template <class Sequence>
std::vector<std::string> roundTrip(const Sequence& sent) {
  InputStream in(encode(sent));
  Sequence received;
  received <<= in.stream;
  std::vector<std::string> out;
  // Copies each element, because the received sequence is destroyed on return.
  for (CORBA::ULong i = 0; i < received.length(); ++i) out.emplace_back(received[i].in());
  return out;
}

// Puts nulls first and last around a real string, so a mistake in handling either one would also
// upset the count or the neighbouring element. The two casts exercise both pointer assignments:
// const char* copies, char* hands over ownership.
template <class Sequence>
Sequence withNullElements() {
  Sequence sequence;
  sequence.length(3);
  sequence[0] = static_cast<const char*>(nullptr);
  sequence[1] = "b";
  sequence[2] = static_cast<char*>(nullptr);
  return sequence;
}

}  // namespace

TEST(CdrEncoding, NullElementsOfStringSequencesTravelAsEmptyStrings) {
  const std::vector<std::string> expected{"", "b", ""};
  EXPECT_EQ(expected, roundTrip(withNullElements<Calpeno::StringSeq>()));
  EXPECT_EQ(expected, roundTrip(withNullElements<Calpeno::UIDSeq>()));
  EXPECT_EQ(expected, roundTrip(withNullElements<VqkStudyFile::IdList>()));

  VqkStudyFile::RemoteVolumeRequest request;  // a sequence inside a structure
  request.UIDs = withNullElements<Calpeno::StringSeq>();
  request.Priority = VqkStudyFile::LOW;
  InputStream in(encode(request));
  VqkStudyFile::RemoteVolumeRequest decoded;
  decoded <<= in.stream;
  ASSERT_EQ(3u, decoded.UIDs.length());
  EXPECT_STREQ("", decoded.UIDs[0].in());
  EXPECT_STREQ("b", decoded.UIDs[1].in());
  EXPECT_EQ(VqkStudyFile::LOW, decoded.Priority);
}

// The octet 2 must decode as true and be written again as exactly 1, so a sender's odd value is
// not passed on.
TEST(CdrDecoding, AnyNonZeroBooleanOctetIsTrue) {
  InputStream in(Bytes{0x02, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});
  VqkStudyFile::BlockRequest decoded;
  decoded <<= in.stream;
  EXPECT_TRUE(decoded.FullLevel);
  EXPECT_EQ(0x01, encode(decoded).at(0));
}

TEST(CdrDecoding, OutOfRangeEnumerationIsRefused) {
  // Only the first four bytes, the priority 7, are wrong. An empty string and a zero count follow
  // in valid form, so the exception can come only from the enumeration.
  InputStream in(Bytes{0x07, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0, 0, 0, 0, 0, 0, 0});
  VqkStudyFile::CoefficientRequest decoded;
  EXPECT_THROW(decoded <<= in.stream, CORBA::MARSHAL);
}

// A decoder that sized its sequence from the count alone would let a very short message demand a
// huge buffer, so the count has to be held against the remaining bytes first.
TEST(CdrDecoding, CountBeyondTheBytesLeftFailsBeforeAllocating) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so one loop can drive
    // unrelated types.
    void (*decode)(cdrStream&);
  };
  const Case cases[] = {
      {"BlockRequests", [](cdrStream& s) { VqkStudyFile::BlockRequests v; v <<= s; }},
      {"octetSeq", [](cdrStream& s) { Calpeno::octetSeq v; v <<= s; }},
      {"StringSeq", [](cdrStream& s) { Calpeno::StringSeq v; v <<= s; }},
      {"XmlEntities", [](cdrStream& s) { VqkStudyFile::XmlEntities v; v <<= s; }},
      {"ServerUtilities::Value", [](cdrStream& s) { ServerUtilities::Value v; v <<= s; }},
  };
  // 1,000,000 elements announced, 16 bytes follow.
  Bytes bytes{0x40, 0x42, 0x0F, 0x00};
  bytes.resize(20, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh stream, since the previous decode has already consumed the count.
    InputStream in(bytes);
    EXPECT_THROW(c.decode(in.stream), CORBA::MARSHAL);
  }
  // The counterpart: a count of zero with nothing after it is valid and gives an empty sequence.
  InputStream empty(Bytes{0, 0, 0, 0});
  VqkStudyFile::BlockRequests none;
  none <<= empty.stream;
  EXPECT_EQ(0u, none.length());
}

TEST(CdrDecoding, BigEndianSenderIsSwapped) {
  // A BlockRequest from a big-endian sender: shorts arrive high byte first.
  InputStream in(Bytes{0x01, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x12, 0x34, 0x00, 0x00});
  // Must be set before decoding. Without the swap, a little-endian machine would read the octets
  // 00 03 as 768 instead of 3.
  in.stream.setByteSwapFlag(0);  // the sender is not little-endian
  VqkStudyFile::BlockRequest decoded;
  decoded <<= in.stream;
  EXPECT_EQ(3, decoded.CoeffLevel);
  EXPECT_EQ(1, decoded.RowPartitionNumber);
  EXPECT_EQ(2, decoded.ColPartitionNumber);
  EXPECT_EQ(0x1234, decoded.FromQuant);
}

// Extraction compares the types beneath their alias names, so a value inserted under one sequence
// name can be taken out under another with the same element type. The extracted pointer still
// belongs to the Any and must not be deleted.
TEST(AnyValues, ExtractionLooksThroughAliases) {
  CORBA::Any holdsUids;
  Calpeno::UIDSeq uids;
  uids.length(1);
  uids[0] = "1.2.3";
  holdsUids <<= uids;
  const Calpeno::StringSeq* strings = nullptr;
  ASSERT_TRUE(holdsUids >>= strings);
  EXPECT_STREQ("1.2.3", (*strings)[0]);

  CORBA::Any holdsOctets;
  Calpeno::octetSeq bytes;
  // The octets are left unset because only the length is compared.
  bytes.length(2);
  holdsOctets <<= bytes;
  const VqkStudyFile::XmlData* xml = nullptr;
  ASSERT_TRUE(holdsOctets >>= xml);
  EXPECT_EQ(2u, xml->length());
}

TEST(AnyValues, SecondExtractionReturnsTheSameValue) {
  VqkStudyFile::BlockRequests requests;
  requests.length(2);
  requests[1].ToQuant = 9;
  CORBA::Any any;
  any <<= requests;
  const VqkStudyFile::BlockRequests* first = nullptr;
  const VqkStudyFile::BlockRequests* second = nullptr;
  ASSERT_TRUE(any >>= first);
  ASSERT_TRUE(any >>= second);
  // Equal addresses show that the Any keeps one value and hands out the same one again; an earlier
  // pointer stays usable after a later extraction.
  EXPECT_EQ(first, second);
  EXPECT_EQ(9, (*second)[1].ToQuant);
}

TEST(AnyValues, DifferentTypeIsNotExtracted) {
  CORBA::Any any;
  any <<= VqkStudyFile::XmlEntities();
  const VqkStudyFile::BlockResponses* responses = nullptr;
  EXPECT_FALSE(any >>= responses);
  // After a failed extraction the pointer must still be null, so a caller never sees a value of
  // the wrong type.
  EXPECT_EQ(nullptr, responses);
}

TEST(TypeCodes, MoveImagesRequestNamesStringSeqForBothLists) {
  // The _var releases its reference when it goes out of scope, so it needs a duplicate; the shared
  // constant keeps its own.
  CORBA::TypeCode_var type = CORBA::TypeCode::_duplicate(VqkStudyFile::_tc_MoveImagesRequest);
  ASSERT_EQ(6u, type->member_count());
  // Indexes count from zero, so these are the fourth and fifth of six members. Comparing ids
  // rather than equivalence matters: an equivalence check would look through aliases and accept
  // another name for the same sequence.
  for (CORBA::ULong member : {3u, 4u}) {
    CORBA::TypeCode_var memberType = type->member_type(member);
    EXPECT_STREQ(Calpeno::_tc_StringSeq->id(), memberType->id());
  }
  CORBA::String_var name = type->member_name(4);
  EXPECT_STREQ("imageList", name.in());
}
