// Encodings of the export (Dovrell) and query (Sarnith) values, held against
// CDR written out by a small independent writer in both byte orders: member
// order, null strings, booleans, enumerations and discriminants out of range,
// counts beyond the bytes left, recursive values and their nesting limit, and
// Any insertion and extraction.
#include "ifacestubs/Dovrell.h"
#include "ifacestubs/Sarnith.h"
#include "ifacestubs/StubSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// The enumerators that clash with macros of other platforms compile here.
static_assert(Dovrell::ExportStatus::FAILED == 0, "FAILED is the first status");
static_assert(Dovrell::ExportError::None == 0, "None is the first error");
static_assert(Dovrell::ExportStatus::ALL == 6 && Dovrell::ExportType::AllExport == 3, "ordinals");
static_assert(Sarnith::HIGH == 0 && Dovrell::LOW == 0, "priorities count in opposite senses");

namespace {

// CDR written by hand: alignment relative to the start, either byte order.
// Padding is written as zero; the encoder's padding is zeroed before a
// comparison, as its value is not defined.
class Cdr {
 public:
  explicit Cdr(bool littleEndian) : little_(littleEndian) {}

  Cdr& ulong(uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) bytes_.push_back(little_ ? (v >> (8 * i)) & 0xFF : (v >> (8 * (3 - i))) & 0xFF);
    return *this;
  }
  Cdr& octet(unsigned char v) {
    bytes_.push_back(v);
    return *this;
  }
  Cdr& str(const std::string& s) {
    ulong(static_cast<uint32_t>(s.size() + 1));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return octet(0);
  }
  Cdr& dateTime(uint32_t date, uint32_t time) { return ulong(date).ulong(time); }

  const Bytes& bytes() const { return bytes_; }
  const std::vector<size_t>& padding() const { return padding_; }

 private:
  void align(size_t n) {
    while (bytes_.size() % n) {
      padding_.push_back(bytes_.size());
      bytes_.push_back(0);
    }
  }
  bool little_;
  Bytes bytes_;
  std::vector<size_t> padding_;
};

template <class T>
Bytes encode(const T& value, bool littleEndian) {
  cdrMemoryStream stream(0, true);  // padding zeroed, so two encodings compare
  stream.setByteSwapFlag(littleEndian);
  value >>= stream;
  const unsigned char* begin = static_cast<const unsigned char*>(stream.bufPtr());
  return Bytes(begin, begin + stream.bufSize());
}

// The encoding with the writer's padding positions zeroed.
template <class T>
Bytes encodeLike(const T& value, const Cdr& expected, bool littleEndian) {
  Bytes bytes = encode(value, littleEndian);
  for (size_t at : expected.padding())
    if (at < bytes.size()) bytes[at] = 0;
  return bytes;
}

// Decodes bytes in the given byte order into value (throws as omniORB does).
template <class T>
void decode(const Bytes& bytes, bool littleEndian, T& value) {
  Bytes copy(bytes);
  cdrMemoryStream stream(copy.data(), copy.size());
  stream.setByteSwapFlag(littleEndian);
  value <<= stream;
}

Dovrell::DicomExportRequest sampleRequest() {
  Dovrell::DicomExportRequest r;
  r.type = Dovrell::QrscpExport;
  r.remoteAeTitleInfo = "AE";
  r.useAeTitleDescription = true;
  r.user = static_cast<char*>(nullptr);  // goes out as ""
  r.userDescription = "d";
  r.userEmail = "";
  r.stat = Dovrell::HIGH;
  r.studyUrl.length(1);
  r.studyUrl[0] = "u";
  r.MRN = "M";
  r.Accession = "";
  r.examDT.dtDate = 0x01020304;
  r.examDT.dtTime = 5;
  r.seriesUId = "s";
  r.imageUId = static_cast<char*>(nullptr);
  return r;
}

Cdr sampleRequestCdr(bool little, unsigned char boolean = 1) {
  Cdr c(little);
  c.ulong(2).str("AE").octet(boolean).str("").str("d").str("").ulong(2).ulong(1).str("u");
  c.str("M").str("").dateTime(0x01020304, 5).str("s").str("");
  return c;
}

template <class Item>
Item sampleItem() {
  Item item;
  item.remoteAeTitle = "R";
  item.remoteConfigDescription = "cfg";
  item.userDescription = "ud";
  item.userEmail = "e@x";
  item.stat = Dovrell::NORMAL;
  item.studyUrl.length(2);
  item.studyUrl[0] = "a";
  item.studyUrl[1] = static_cast<char*>(nullptr);
  item.Id = "42";
  item.user = "u";
  item.type = Dovrell::RulesBasedAutoExport;
  item.status = Dovrell::ALL;
  item.retryCount = 3;
  item.creationDT = {1, 2};
  item.scheduleDT = {3, 4};
  item.completedDT = {5, 6};
  item.remoteIP = "127.0.0.1";
  item.remotePort = "104";
  item.numImages = 7;
  item.numImagesSent = 8;
  item.errorMessage = "bad";
  item.MRN = "MRN";
  item.Accession = "ACC";
  item.examDT = {9, 10};
  return item;
}

Cdr sampleItemCdr(bool little, bool withError) {
  Cdr c(little);
  c.str("R").str("cfg").str("ud").str("e@x").ulong(1).ulong(2).str("a").str("");
  c.str("42").str("u").ulong(5).ulong(6).ulong(3).dateTime(1, 2).dateTime(3, 4).dateTime(5, 6);
  c.str("127.0.0.1").str("104").ulong(7).ulong(8).str("bad");
  if (withError) c.ulong(Dovrell::UnableToOpenAssociationWithRemoteHost);
  c.str("MRN").str("ACC").dateTime(9, 10);
  return c;
}

const bool kByteOrders[] = {false, true};

}  // namespace

TEST(ExportCdr, RequestInBothByteOrders) {
  const Dovrell::DicomExportRequest request = sampleRequest();
  for (bool little : kByteOrders) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    const Cdr expected = sampleRequestCdr(little);
    ASSERT_EQ(89u, expected.bytes().size());
    EXPECT_EQ(expected.bytes(), encodeLike(request, expected, little));

    Dovrell::DicomExportRequest decoded;
    decode(sampleRequestCdr(little, 2).bytes(), little, decoded);  // any non-zero octet is true
    EXPECT_TRUE(decoded.useAeTitleDescription);
    EXPECT_STREQ("", decoded.user.in());
    EXPECT_EQ(Dovrell::HIGH, decoded.stat);
    EXPECT_EQ(0x01020304u, decoded.examDT.dtDate);
    EXPECT_EQ(expected.bytes(), encodeLike(decoded, expected, little));
  }
}

TEST(ExportCdr, ItemTwoCarriesItsErrorBetweenMessageAndMrn) {
  auto item2 = sampleItem<Dovrell::ExportItem2>();
  item2.error = Dovrell::UnableToOpenAssociationWithRemoteHost;
  const auto item = sampleItem<Dovrell::ExportItem>();
  for (bool little : kByteOrders) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    const Cdr expected2 = sampleItemCdr(little, true);
    const Cdr expected = sampleItemCdr(little, false);
    EXPECT_EQ(expected2.bytes(), encodeLike(item2, expected2, little));
    EXPECT_EQ(expected.bytes(), encodeLike(item, expected, little));

    Dovrell::ExportItem2Seq list;
    Cdr listCdr(little);
    listCdr.ulong(1);
    Bytes bytes = listCdr.bytes();
    const Bytes body = encode(item2, little);
    bytes.insert(bytes.end(), body.begin(), body.end());
    decode(bytes, little, list);
    ASSERT_EQ(1u, list.length());
    EXPECT_EQ(Dovrell::UnableToOpenAssociationWithRemoteHost, list[0].error);
    EXPECT_STREQ("MRN", list[0].MRN.in());
    EXPECT_EQ(10u, list[0].examDT.dtTime);
  }
}

// A count larger than the bytes left is refused before the elements are
// allocated: 0x7FFFFFFF elements of any of these would not fit in memory.
TEST(QueryAndExportCdr, CountsBeyondTheBytesLeftAreRefused) {
  struct Case {
    const char* name;
    Bytes prefix;  // big-endian bytes before the count
    void (*decode)(const Bytes&);
  };
  auto run = [](auto value) {
    return [](const Bytes& b) {
      decltype(value) v;
      decode(b, false, v);
    };
  };
  const Bytes none;
  const Bytes vs{0, 0, 0, Sarnith::VS};
  const Bytes sq{0, 0, 0, Sarnith::SQ};
  const Bytes bi{0, 0, 0, Sarnith::BI};
  const Bytes composite{0, 0, 0, 1, 0, 0, 0, 0};           // ID "", then Elements
  const Bytes children{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};  // ID "", no elements, Children
  const Case cases[] = {
      {"ExportItemSeq", none, run(Dovrell::ExportItemSeq())},
      {"ExportItem2Seq", none, run(Dovrell::ExportItem2Seq())},
      {"ExportIdSequence", none, run(Dovrell::ExportIdSequence())},
      {"QueryItemSeq", none, run(Sarnith::QueryItemSeq())},
      {"ElementSeq", none, run(Sarnith::ElementSeq())},
      {"CompositeSeq", none, run(Sarnith::CompositeSeq())},
      {"ValueUnion VS", vs, run(Sarnith::Element::ValueUnion())},
      {"ValueUnion SQ", sq, run(Sarnith::Element::ValueUnion())},
      {"ValueUnion BI", bi, run(Sarnith::Element::ValueUnion())},
      {"Composite Elements", composite, run(Sarnith::Composite())},
      {"Composite Children", children, run(Sarnith::Composite())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t count : {1000u, 0x7FFFFFFFu}) {
      Bytes bytes = c.prefix;
      bytes.insert(bytes.end(), {static_cast<unsigned char>(count >> 24), static_cast<unsigned char>(count >> 16),
                                 static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)});
      bytes.resize(bytes.size() + 100, 0);
      EXPECT_THROW(c.decode(bytes), CORBA::MARSHAL);
    }
  }
}

// An enumeration ordinal or a union discriminant outside its enumerators is
// refused: a C++ enumeration holding it would be undefined behaviour, and a
// union would have no branch.
TEST(QueryAndExportCdr, OutOfRangeEnumerationsAreRefused) {
  Cdr request(false);
  request.ulong(0).str("").octet(0).str("").str("").str("").ulong(9);  // stat 9
  Dovrell::DicomExportRequest r;
  EXPECT_THROW(decode(request.bytes(), false, r), CORBA::MARSHAL);

  Dovrell::ExportStatus status;
  EXPECT_THROW(decode(Cdr(false).ulong(7).bytes(), false, status), CORBA::MARSHAL);
  Sarnith::QueryItemState state;
  EXPECT_THROW(decode(Cdr(false).ulong(5).bytes(), false, state), CORBA::MARSHAL);

  // A refused discriminant leaves the union as it was.
  Sarnith::Element::ValueUnion value;
  value.STValue("keep");
  const Bytes before = encode(value, false);
  EXPECT_THROW(decode(Cdr(false).ulong(8).ulong(0).bytes(), false, value), CORBA::MARSHAL);
  ASSERT_EQ(Sarnith::ST, value._d());
  EXPECT_STREQ("keep", value.STValue());
  EXPECT_EQ(before, encode(value, false));
}

TEST(QueryCdr, DefaultAndNullValuesGoOutAsEmptyText) {
  Sarnith::Element::ValueUnion value;
  EXPECT_EQ(Sarnith::ST, value._d());
  EXPECT_STREQ("", value.STValue());
  EXPECT_EQ(Cdr(false).ulong(Sarnith::ST).str("").bytes(), encode(value, false));

  value.STValue(static_cast<char*>(nullptr));
  EXPECT_EQ(Cdr(true).ulong(Sarnith::ST).str("").bytes(), encode(value, true));

  Sarnith::Composite composite;
  composite.ID = static_cast<char*>(nullptr);
  const Cdr empty = Cdr(false).str("").ulong(0).ulong(0);
  EXPECT_EQ(empty.bytes(), encodeLike(composite, empty, false));

  Sarnith::Element element;
  element.Tag = 0x00100020;
  const Cdr expected = Cdr(false).ulong(0x00100020).ulong(Sarnith::ST).str("");
  EXPECT_EQ(expected.bytes(), encode(element, false));
}

// A union whose text branch failed to decode holds no branch; encoding it is
// refused instead of reading the released text.
TEST(QueryCdr, UnionLeftWithoutBranchIsNotEncoded) {
  Sarnith::Element::ValueUnion value;
  value.STValue("old");
  EXPECT_THROW(decode(Cdr(false).ulong(Sarnith::ST).ulong(50).bytes(), false, value), CORBA::MARSHAL);
  EXPECT_THROW(encode(value, false), CORBA::BAD_PARAM);
  value.FLValue(2.5);  // usable again once a branch is set
  EXPECT_EQ(Sarnith::FL, value._d());
}

TEST(QueryCdr, NestedValuesRoundTripInBothByteOrders) {
  Sarnith::Element inner;
  inner.Tag = 0x00080060;
  inner.Value.FLValue(1.5);
  Sarnith::Element::ValueUnion::_tao_seq_Element elements;
  elements.length(1);
  elements[0] = inner;
  Sarnith::Element::ValueUnion sq;
  sq.SQValue(elements);
  Sarnith::Element::ValueUnion::_tao_seq_ValueUnion values;
  values.length(4);
  values[0] = sq;
  values[1].STValue("x");
  values[2].VSValue(Sarnith::Element::ValueUnion::_tao_seq_ValueUnion());
  Calpeno::octetSeq octets;
  octets.length(2);
  octets[0] = 0xDE;
  octets[1] = 0xAD;
  values[3].BIValue(octets);
  Sarnith::Element outer;
  outer.Tag = 0x00100010;
  outer.Value.VSValue(values);

  Sarnith::Composite root;
  root.ID = "root";
  root.Elements.length(1);
  root.Elements[0] = outer;
  root.Children.length(1);
  root.Children[0].ID = "child";
  root.Children[0].Children.length(1);
  root.Children[0].Children[0].ID = "grandchild";

  for (bool little : kByteOrders) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    const Bytes bytes = encode(root, little);
    Sarnith::Composite decoded;
    decode(bytes, little, decoded);
    EXPECT_EQ(bytes, encode(decoded, little));
    ASSERT_EQ(1u, decoded.Elements.length());
    const Sarnith::Element::ValueUnion& v = decoded.Elements[0].Value;
    ASSERT_EQ(Sarnith::VS, v._d());
    ASSERT_EQ(4u, v.VSValue().length());
    ASSERT_EQ(Sarnith::SQ, v.VSValue()[0]._d());
    ASSERT_EQ(1u, v.VSValue()[0].SQValue().length());
    EXPECT_EQ(0x00080060u, v.VSValue()[0].SQValue()[0].Tag);
    ASSERT_EQ(Sarnith::FL, v.VSValue()[0].SQValue()[0].Value._d());
    EXPECT_EQ(1.5, v.VSValue()[0].SQValue()[0].Value.FLValue());
    EXPECT_STREQ("x", v.VSValue()[1].STValue());
    ASSERT_EQ(Sarnith::VS, v.VSValue()[2]._d());
    EXPECT_EQ(0u, v.VSValue()[2].VSValue().length());
    ASSERT_EQ(Sarnith::BI, v.VSValue()[3]._d());
    EXPECT_EQ(0xADu, v.VSValue()[3].BIValue()[1]);
    EXPECT_STREQ("grandchild", decoded.Children[0].Children[0].ID.in());
  }
  // An empty list or octet branch is the discriminant and a zero count.
  Sarnith::Element::ValueUnion emptyList;
  emptyList.SQValue(Sarnith::Element::ValueUnion::_tao_seq_Element());
  EXPECT_EQ(Cdr(false).ulong(Sarnith::SQ).ulong(0).bytes(), encode(emptyList, false));
}

namespace {

// n values, each a list holding the next, around an empty text.
Bytes nestedLists(uint32_t n, Sarnith::Type kind) {
  Cdr c(false);
  for (uint32_t i = 0; i < n; ++i) {
    c.ulong(kind).ulong(1);
    if (kind == Sarnith::SQ) c.ulong(0x00100010);  // the inner element's tag
  }
  c.ulong(Sarnith::ST).str("");
  return c.bytes();
}

// n composites, each the only child of the one before.
Bytes nestedComposites(uint32_t n) {
  Cdr c(false);
  for (uint32_t i = 0; i < n; ++i) c.str("").ulong(0).ulong(1);
  c.str("").ulong(0).ulong(0);
  return c.bytes();
}

}  // namespace

// A peer's value nested deeper than the limit is refused, not followed until
// the stack runs out; a value at the limit decodes.
TEST(QueryCdr, DeepNestingIsRefused) {
  const uint32_t limit = IfaceStubs::kMaxDecodeDepth;
  for (Sarnith::Type kind : {Sarnith::VS, Sarnith::SQ}) {
    SCOPED_TRACE(kind == Sarnith::VS ? "VS" : "SQ");
    Sarnith::Element::ValueUnion value;
    EXPECT_NO_THROW(decode(nestedLists(limit - 1, kind), false, value));  // limit levels with the text
    EXPECT_THROW(decode(nestedLists(limit, kind), false, value), CORBA::MARSHAL);
    EXPECT_THROW(decode(nestedLists(100000, kind), false, value), CORBA::MARSHAL);
  }
  Sarnith::Composite composite;
  EXPECT_NO_THROW(decode(nestedComposites(limit - 1), false, composite));
  EXPECT_THROW(decode(nestedComposites(limit), false, composite), CORBA::MARSHAL);
  EXPECT_THROW(decode(nestedComposites(100000), false, composite), CORBA::MARSHAL);
  // The count of levels is back at zero after a refusal.
  EXPECT_NO_THROW(decode(nestedComposites(limit - 1), false, composite));
}

TEST(QueryAndExportAny, CopyAdoptAndRepeatedExtraction) {
  Sarnith::Composite composite;
  composite.ID = "c";
  composite.Elements.length(1);
  composite.Elements[0].Value.SIValue(-3);

  CORBA::Any copied;
  copied <<= composite;
  const Sarnith::Composite* first = nullptr;
  const Sarnith::Composite* second = nullptr;
  ASSERT_TRUE(copied >>= first);
  ASSERT_TRUE(copied >>= second);
  EXPECT_EQ(first, second);  // decoded once, held by the Any
  EXPECT_NE(&composite, first);
  EXPECT_STREQ("c", first->ID.in());
  EXPECT_EQ(-3, first->Elements[0].Value.SIValue());

  CORBA::Any adopted;
  auto* item = new Dovrell::ExportItem2(sampleItem<Dovrell::ExportItem2>());
  item->error = Dovrell::None;
  adopted <<= item;
  const Dovrell::ExportItem2* out = nullptr;
  ASSERT_TRUE(adopted >>= out);
  EXPECT_EQ(item, out);
  const Dovrell::ExportItem* wrongType = nullptr;
  EXPECT_FALSE(adopted >>= wrongType);
  EXPECT_EQ(nullptr, wrongType);

  CORBA::Any holdsUnion;
  Sarnith::Element::ValueUnion value;
  value.UIValue(77);
  holdsUnion <<= value;
  const Sarnith::Element::ValueUnion* extracted = nullptr;
  ASSERT_TRUE(holdsUnion >>= extracted);
  EXPECT_EQ(77u, extracted->UIValue());
  CORBA::Any copy(holdsUnion);
  const Sarnith::Element::ValueUnion* fromCopy = nullptr;
  ASSERT_TRUE(copy >>= fromCopy);
  EXPECT_EQ(77u, fromCopy->UIValue());

  CORBA::Any holdsEnum;
  holdsEnum <<= Dovrell::CANCELLED;
  Dovrell::ExportStatus status = Dovrell::FAILED;
  ASSERT_TRUE(holdsEnum >>= status);
  EXPECT_EQ(Dovrell::CANCELLED, status);
}

TEST(QueryAndExportTypeCodes, RepositoryIdsAndUnionMembers) {
  const std::string prefix = std::string("IDL:") + CALPENO_IDL_PREFIX + "/";
  EXPECT_EQ(prefix + "Sarnith/Element/ValueUnion:1.0", Sarnith::Element::_tc_ValueUnion->id());
  EXPECT_EQ(prefix + "Sarnith/Query:1.0", Sarnith::Query::_PD_repoId);
  EXPECT_EQ(prefix + "Dovrell/ExportItem2Seq:1.0", Dovrell::_tc_ExportItem2Seq->id());
  EXPECT_EQ(prefix + "Dovrell/DicomExport2:1.0", Dovrell::DicomExport2::_PD_repoId);
  EXPECT_EQ(23u, Dovrell::_tc_ExportItem2->member_count());
  EXPECT_STREQ("error", Dovrell::_tc_ExportItem2->member_name(19));
  EXPECT_EQ(22u, Dovrell::_tc_ExportItem->member_count());

  // Every label selects one member; VS precedes SQ among the members.
  CORBA::TypeCode_ptr tc = Sarnith::Element::_tc_ValueUnion;
  ASSERT_EQ(8u, tc->member_count());
  EXPECT_STREQ("VSValue", tc->member_name(5));
  EXPECT_STREQ("SQValue", tc->member_name(6));
}
