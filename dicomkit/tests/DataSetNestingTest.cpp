// The nesting scan beside DCMTK itself: for each crafted data set the depth
// of sequences the scan reports is the depth of the tree DCMTK builds from
// the same bytes (even a tree it then refuses, since its recursion has run
// by then), or the scan refuses the data set.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "dicomkit/Toolkit/Internals/DataSetNesting.h"
#include "platform/testing/LogCapture.h"

namespace {

// Element bytes in one syntax.
struct Bytes {
  bool bigEndian = false;
  std::string out;

  Bytes& U16(uint16_t v) {
    const char b[2] = {static_cast<char>(bigEndian ? v >> 8 : v & 0xFF), static_cast<char>(bigEndian ? v & 0xFF : v >> 8)};
    out.append(b, 2);
    return *this;
  }
  Bytes& U32(uint32_t v) {
    return bigEndian ? U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v))
                     : U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16));
  }
  Bytes& Tag(uint16_t g, uint16_t e) { return U16(g).U16(e); }
  // Explicit VR header: a 32-bit length for `longForm`, else 16 bits.
  Bytes& Explicit(uint16_t g, uint16_t e, const char* vr, uint32_t length, bool longForm) {
    Tag(g, e);
    out.append(vr, 2);
    return longForm ? U16(0).U32(length) : U16(static_cast<uint16_t>(length));
  }
  Bytes& Implicit(uint16_t g, uint16_t e, uint32_t length) { return Tag(g, e).U32(length); }
  Bytes& Item(uint32_t length = 0xFFFFFFFF) { return Tag(0xFFFE, 0xE000).U32(length); }
  Bytes& ItemEnd() { return Tag(0xFFFE, 0xE00D).U32(0); }
  Bytes& SequenceEnd() { return Tag(0xFFFE, 0xE0DD).U32(0); }
  Bytes& Raw(const std::string& bytes) {
    out += bytes;
    return *this;
  }
};

// A patient name in explicit VR little endian, so that each data set holds a value.
std::string Name() { return Bytes().Explicit(0x0010, 0x0010, "PN", 4, false).Raw("ABCD").out; }

// `levels` sequences of undefined length nested in explicit VR little endian,
// each coded as (group,element) with `vr`.
std::string NestedExplicit(uint16_t g, uint16_t e, const char* vr, int levels) {
  Bytes b;
  for (int i = 0; i < levels; ++i) b.Explicit(g, e, vr, 0xFFFFFFFF, true).Item();
  for (int i = 0; i < levels; ++i) b.ItemEnd().SequenceEnd();
  return b.out;
}

// The depth of sequences (and pixel sequences) of a DCMTK tree.
int DcmtkDepth(DcmItem& item) {
  int deepest = 0;
  for (unsigned long i = 0; i < item.card(); ++i) {
    DcmElement* element = item.getElement(i);
    if (element->ident() == EVR_SQ) {
      auto* sequence = static_cast<DcmSequenceOfItems*>(element);
      int inner = 0;
      for (unsigned long j = 0; j < sequence->card(); ++j) inner = std::max(inner, DcmtkDepth(*sequence->getItem(j)));
      deepest = std::max(deepest, 1 + inner);
    } else if (element->ident() == EVR_PixelData && element->getLengthField() == DCM_UndefinedLength) {
      deepest = std::max(deepest, 1);  // fragments
    }
  }
  return deepest;
}

struct Case {
  const char* name;
  E_TransferSyntax syntax;
  std::string bytes;
  int depth;  // what the scan must report; -1: the scan must refuse
};

}  // namespace

TEST(DataSetNesting, TheScanReportsTheDepthDcmtkBuildsOrRefuses) {
  TestSupport::LogCapture quiet;
  const std::string item = Bytes().Item().out;
  // Pixel data as fragments, one of which holds what would be a sequence of
  // three levels if its bytes were parsed.
  Bytes fragments;
  fragments.Explicit(0x7FE0, 0x0010, "OB", 0xFFFFFFFF, true).Item(0);
  const std::string inside = NestedExplicit(0x0040, 0x0100, "SQ", 3);
  fragments.Item(static_cast<uint32_t>(inside.size())).Raw(inside).SequenceEnd();
  // An unknown VR of capital letters: a 32-bit length (whose 16-bit reading
  // would find a sequence in its value), and undefined, items of implicit VR.
  Bytes unknownDefined;
  const std::string hidden = NestedExplicit(0x0040, 0x0100, "SQ", 2);
  unknownDefined.Explicit(0x0011, 0x1010, "ZZ", static_cast<uint32_t>(hidden.size()), true).Raw(hidden);
  Bytes unknownUndefined;
  unknownUndefined.Explicit(0x0011, 0x1010, "ZZ", 0xFFFFFFFF, true)
      .Item()
      .Implicit(0x0040, 0x0100, 0xFFFFFFFF)
      .Item()
      .Implicit(0x0010, 0x0020, 4)
      .Raw("ID01")
      .ItemEnd()
      .SequenceEnd()
      .ItemEnd()
      .SequenceEnd();
  // Characters other than capitals: a 16-bit length.
  Bytes unknownShort;
  unknownShort.Explicit(0x0011, 0x1010, "z1", 4, false).Raw("WXYZ");
  // Implicit VR: the dictionary's sequences, of undefined and defined length.
  Bytes implicitNested;
  for (int i = 0; i < 3; ++i) implicitNested.Implicit(0x0040, 0x0100, 0xFFFFFFFF).Item();
  for (int i = 0; i < 3; ++i) implicitNested.ItemEnd().SequenceEnd();
  Bytes leaf;
  leaf.Implicit(0x0010, 0x0020, 4).Raw("ID01");
  Bytes inner;
  inner.Implicit(0x0040, 0x0100, static_cast<uint32_t>(leaf.out.size() + 8)).Item(static_cast<uint32_t>(leaf.out.size())).Raw(leaf.out);
  Bytes implicitDefined;
  implicitDefined.Implicit(0x0040, 0x0100, static_cast<uint32_t>(inner.out.size() + 8))
      .Item(static_cast<uint32_t>(inner.out.size()))
      .Raw(inner.out);
  Bytes implicitPixels;
  implicitPixels.Implicit(0x7FE0, 0x0010, 0xFFFFFFFF).Item(0).Item(4).Raw("ABCD").SequenceEnd();
  // UN of undefined length: items of implicit VR, sequences in them counted.
  Bytes unNested;
  unNested.Explicit(0x0009, 0x1010, "UN", 0xFFFFFFFF, true)
      .Item()
      .Implicit(0x0040, 0x0100, 0xFFFFFFFF)
      .Item()
      .ItemEnd()
      .SequenceEnd()
      .ItemEnd()
      .SequenceEnd();
  // Big endian explicit.
  Bytes big;
  big.bigEndian = true;
  big.Explicit(0x0010, 0x0010, "PN", 4, false).Raw("ABCD");
  for (int i = 0; i < 2; ++i) big.Explicit(0x0040, 0x0100, "SQ", 0xFFFFFFFF, true).Item();
  for (int i = 0; i < 2; ++i) big.ItemEnd().SequenceEnd();

  // Sequences on the Pixel Data tag whose items have defined lengths, as
  // fragments do.
  Bytes pixelSequences;
  for (uint32_t i = 0; i < 3; ++i) pixelSequences.Explicit(0x7FE0, 0x0010, "SQ", 0xFFFFFFFF, true).Item(28 * (2 - i));
  for (int i = 0; i < 3; ++i) pixelSequences.SequenceEnd();

  const Case cases[] = {
      {"pixel data coded SQ", EXS_LittleEndianExplicit, Name() + NestedExplicit(0x7FE0, 0x0010, "SQ", 3), 3},
      {"pixel data coded SQ, items of defined length", EXS_LittleEndianExplicit, Name() + pixelSequences.out, 3},
      {"pixel data coded UN of undefined length", EXS_LittleEndianExplicit,
       Name() + Bytes().Explicit(0x7FE0, 0x0010, "UN", 0xFFFFFFFF, true).Item().ItemEnd().SequenceEnd().out, 1},
      {"fragments holding sequence-like bytes", EXS_LittleEndianExplicit, Name() + fragments.out, 1},
      {"unknown VR, defined length", EXS_LittleEndianExplicit, Name() + unknownDefined.out, 0},
      {"unknown VR, undefined length", EXS_LittleEndianExplicit, Name() + unknownUndefined.out, 2},
      {"unknown lower-case VR", EXS_LittleEndianExplicit, Name() + unknownShort.out, 0},
      {"UN of undefined length", EXS_LittleEndianExplicit, Name() + unNested.out, 2},
      {"explicit SQ", EXS_LittleEndianExplicit, Name() + NestedExplicit(0x0040, 0x0100, "SQ", 4), 4},
      {"big endian SQ", EXS_BigEndianExplicit, big.out, 2},
      {"implicit, undefined lengths", EXS_LittleEndianImplicit, implicitNested.out, 3},
      {"implicit, defined lengths", EXS_LittleEndianImplicit, implicitDefined.out, 2},
      {"implicit pixel fragments", EXS_LittleEndianImplicit, implicitPixels.out, 1},
      // Refused: DCMTK cannot read these, and reads some as gigabytes.
      {"OB of undefined length, not pixel data", EXS_LittleEndianExplicit,
       Name() + Bytes().Explicit(0x0009, 0x1010, "OB", 0xFFFFFFFF, true).Item().ItemEnd().SequenceEnd().out, -1},
      {"UT of undefined length", EXS_LittleEndianExplicit,
       Name() + Bytes().Explicit(0x0040, 0xA160, "UT", 0xFFFFFFFF, true).Raw(item).out, -1},
      {"implicit leaf of undefined length", EXS_LittleEndianImplicit,
       Bytes().Implicit(0x0010, 0x0010, 0xFFFFFFFF).Raw("ABCD").out, -1},
      {"a value past the end", EXS_LittleEndianExplicit,
       Name() + Bytes().Explicit(0x0042, 0x0011, "OB", 600000, true).Raw(std::string(2000, 'x')).out, -1},
      {"implicit value beginning with an item, longer than the data", EXS_LittleEndianImplicit,
       Bytes().Implicit(0x0011, 0x1010, 0xFFFFDFFF).Item().Implicit(0x0010, 0x0020, 4).Raw("ID01").out, -1},
      {"an element of the item group", EXS_LittleEndianExplicit,
       Name() + Bytes().Explicit(0xFFFE, 0x0001, "OB", 4, true).Raw("ABCD").out, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int deepest = -1;
    std::string detail;
    const Toolkit::NestingVerdict verdict =
        Toolkit::ScanDataSetNesting(c.bytes.data(), c.bytes.size(), c.syntax, 100, &detail, &deepest);
    DcmDataset dataset;
    DcmInputBufferStream in;
    in.setBuffer(c.bytes.data(), static_cast<offile_off_t>(c.bytes.size()));
    in.setEos();
    dataset.transferInit();
    const OFCondition read = dataset.read(in, c.syntax, EGL_noChange);
    dataset.transferEnd();
    if (c.depth < 0) {
      EXPECT_EQ(verdict, Toolkit::NestingVerdict::MALFORMED) << detail;
      continue;
    }
    ASSERT_EQ(verdict, Toolkit::NestingVerdict::WITHIN) << detail;
    EXPECT_EQ(deepest, c.depth);
    EXPECT_EQ(DcmtkDepth(dataset), deepest) << read.text();
  }
}
