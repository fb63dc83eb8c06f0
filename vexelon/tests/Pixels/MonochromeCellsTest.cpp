// The monochrome reader's cell conversion, held against its reference:
//  - the row conversion (built here like the reader's, to vectorise), with
//    16- and 64-byte plain and streaming stores from several
//    alignments, gives the reference's sample for every 16-bit cell value
//    under every bits stored, high bit and pixel representation the readers
//    take, and for every byte, on rows whose lengths leave the vector loops
//    a tail;
//  - a native frame read a block of rows at a time gives the planes of the
//    same frame read whole (the path taken when the inversion copy or an
//    embedded overlay needs the frame's bytes), for frames of many blocks,
//    a last block cut short, rows longer than a block, planes large
//    enough to be written with streaming stores and planes whose blocks
//    are shared with the decode pool's threads; the file is left just past
//    the frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/Internals/MonochromeCells.h"
#include "platform/testing/TestKit.h"
#include "vexelon/tests/Pixels/DICOMSampleFile.h"

namespace {

using namespace PixelTest;
using MonochromeCells::CellLayout;

// Every 16-bit cell, then a few more so the row length is not a multiple
// of any vector width.
Bytes AllCells16() {
  Bytes bytes;
  for (uint32_t v = 0; v <= 0xFFFF + 13; ++v) {
    bytes.push_back(uint8_t(v));
    bytes.push_back(uint8_t(v >> 8));
  }
  return bytes;
}

TEST(MonochromeCells, EveryCellOfEveryLayoutAsTheReferenceReadsIt) {
  const Bytes cells16 = AllCells16();
  Bytes cells8;
  for (uint32_t v = 0; v < 256 + 7; ++v) cells8.push_back(uint8_t(v));
#if defined(__x86_64__)
  const bool wide = MonochromeCells::WideStreams();
#else
  const bool wide = false;
#endif
  // Under a sanitizer every access is checked and this runs for minutes:
  // there the high bit takes only the places that bound the layouts (lowest,
  // just above the stored bits, highest).
  const bool lighter = TestSupport::SanitizerName()[0] != '\0';
  for (uint32_t depth : {8u, 16u}) {
    const Bytes& cells = depth == 8 ? cells8 : cells16;
    const int count = int(cells.size() / (depth / 8));
    for (uint32_t stored = 1; stored <= depth; ++stored)
      for (uint32_t high = 0; high < depth; ++high)
        for (uint32_t representation : {0u, 1u}) {
          if (lighter && high != 0 && high != stored - 1 && high != stored && high != depth - 1) continue;
          const CellLayout layout = MonochromeCells::LayoutOf(depth, stored, high, representation);
          // Plain stores, then streaming stores (16 and, where the
          // processor has them, 64 bytes wide) and 64-byte plain stores
          // into rows starting at offsets from a 64-byte boundary.
          struct Variant {
            int way, offset;
          };
          std::vector<Variant> variants = {{0, 0}};
          for (int offset : {0, 1, 2, 3, 5, 15}) {
            variants.push_back({1, offset});
            if (wide) {
              variants.push_back({2, offset});
              variants.push_back({3, offset});
            }
          }
          for (const Variant& variant : variants) {
            const int offset = variant.offset;
            std::vector<int32_t> buffer(size_t(count) + 32, 0x5A5A5A5A);
            int32_t* row = buffer.data();
            while ((reinterpret_cast<uintptr_t>(row) & 63) != 0) ++row;
            row += offset;
            if (variant.way == 0)
              MonochromeCells::CellsToSamples(layout, cells.data(), row, count);
            else if (variant.way == 1)
              MonochromeCells::StreamCellsToSamples(layout, cells.data(), row, count);
#if defined(__x86_64__)
            else if (variant.way == 2)
              MonochromeCells::WideStreamCellsToSamples(layout, cells.data(), row, count);
            else
              MonochromeCells::WideCellsToSamples(layout, cells.data(), row, count);
#endif
            MonochromeCells::FinishStreams();
            int wrong = 0;
            for (int c = 0; c < count && wrong < 3; ++c) {
              const int32_t expected = MonochromeCells::CellSample(layout, stored, &cells[size_t(c) * (depth / 8)]);
              if (row[c] != expected) {
                ++wrong;
                ADD_FAILURE() << "depth " << depth << ", stored " << stored << ", high bit " << high
                              << ", signed " << representation << ", stores " << variant.way << ", offset "
                              << offset << ", cell " << c
                              << ": " << row[c] << " instead of " << expected;
              }
            }
            EXPECT_EQ(row[count], 0x5A5A5A5A) << "written past the row";
          }
        }
  }
}

// A native frame of random cells, read by the monochrome reader with the
// inversion copy off (block by block) and on (whole): the planes.
std::vector<int32_t> ReadMonochrome(const Bytes& cells, int rows, int columns, long allocated, long stored,
                                    long high, long representation, bool whole, int& result) {
  PixelStudy study;
  study.Set(0x00280004, "MONOCHROME2").Bits(allocated, stored, high, representation);
  DynamicEncodeMgr encoder(rows, columns, 1);
  PixelTestSupport::MemoryFile file(cells);
  std::unique_ptr<DICOMReader> reader =
      FormatReaderFactory::CreateDICOMReader(study, &encoder, file.file, EXPLICIT_LITTLE_ENDIAN);
  result = -1;
  if (!reader) return {};
  reader->SetPixelDataStartLocation(0);
  reader->SetFrame(0);
  EncodeMgr::InversionTesting(whole);
  result = reader->ReadPixelData();
  EncodeMgr::InversionTesting(false);
  return PlaneOf(encoder, 0);
}

TEST(MonochromeCells, AFrameReadBlockByBlockEqualsTheFrameReadWhole) {
  struct Case {
    int rows, columns;
    long allocated, stored, high, representation;
  } cases[] = {
      {300, 150, 16, 12, 11, 0},   // many blocks, the last one short
      {300, 150, 16, 12, 11, 1},
      {77, 1001, 16, 16, 15, 1},
      {5, 40000, 16, 10, 13, 0},   // a row longer than a block
      {3, 65535, 8, 8, 7, 1},
      {513, 257, 8, 8, 7, 0},
      {1, 1, 16, 12, 11, 1},
      {1100, 1001, 16, 12, 11, 1},  // planes past 4 MiB: streaming stores
      {1100, 1003, 16, 12, 15, 0},
      {1030, 1030, 8, 8, 7, 1},
  };
  std::mt19937 random(57);
  for (const Case& c : cases) {
    Bytes cells(size_t(c.rows) * c.columns * (c.allocated / 8));
    for (uint8_t& b : cells) b = uint8_t(random());
    int streamed = 0, whole = 0;
    const std::vector<int32_t> a =
        ReadMonochrome(cells, c.rows, c.columns, c.allocated, c.stored, c.high, c.representation, false, streamed);
    const std::vector<int32_t> b =
        ReadMonochrome(cells, c.rows, c.columns, c.allocated, c.stored, c.high, c.representation, true, whole);
    ASSERT_EQ(streamed, 1) << c.rows << " x " << c.columns;
    ASSERT_EQ(whole, 1) << c.rows << " x " << c.columns;
    EXPECT_EQ(a, b) << c.rows << " x " << c.columns;
    // And both as the reference reads each cell.
    const CellLayout layout = MonochromeCells::LayoutOf(uint32_t(c.allocated), uint32_t(c.stored),
                                                        uint32_t(c.high), uint32_t(c.representation));
    int wrong = 0;
    for (size_t i = 0; i < a.size() && wrong < 3; ++i)
      if (a[i] != MonochromeCells::CellSample(layout, uint32_t(c.stored), &cells[i * size_t(c.allocated / 8)])) {
        ++wrong;
        ADD_FAILURE() << c.rows << " x " << c.columns << ": sample " << i << " is " << a[i];
      }
  }
}

// A frame whose pixel data begins part way into a file, with more bytes
// after it, read after the stream has already read ahead of the frame's
// start: the planes as the reference reads them, and the stream left just
// past the frame.
TEST(MonochromeCells, AFrameInsideAFileIsReadFromItsStartAndLeavesTheFileAfterIt) {
  // Two blocks of rows and part of a third; a plane past 4 MiB, written
  // with streaming stores; and one past 16 MiB, whose blocks are shared
  // with the decode pool's threads.
  for (const std::pair<int, int>& size :
       {std::make_pair(600, 301), std::make_pair(1100, 1001), std::make_pair(2100, 2001)}) {
    for (size_t before : {size_t(0), size_t(1), size_t(4095), size_t(5000)}) {
      const int rows = size.first, columns = size.second;
      std::mt19937 random(58);
      Bytes cells(size_t(rows) * columns * 2);
      for (uint8_t& b : cells) b = uint8_t(random());
      const CellLayout layout = MonochromeCells::LayoutOf(16, 12, 11, 1);
      Bytes bytes(before, 0xEE);
      bytes.insert(bytes.end(), cells.begin(), cells.end());
      bytes.insert(bytes.end(), 1000, 0x77);
      PixelTestSupport::MemoryFile file(bytes);
      Bytes head(before + 1);
      ASSERT_EQ(head.size(), std::fread(head.data(), 1, head.size(), file.file));  // the stream reads ahead
      ASSERT_EQ(0, std::fseek(file.file, long(before), SEEK_SET));
      PixelStudy study;
      study.Set(0x00280004, "MONOCHROME1").Bits(16, 12, 11, 1);
      DynamicEncodeMgr encoder(rows, columns, 1);
      std::unique_ptr<DICOMReader> reader =
          FormatReaderFactory::CreateDICOMReader(study, &encoder, file.file, EXPLICIT_LITTLE_ENDIAN);
      ASSERT_TRUE(reader);
      reader->SetPixelDataStartLocation(int64_t(before));
      reader->SetFrame(0);
      ASSERT_EQ(1, reader->ReadPixelData()) << rows << " x " << columns << ", " << before;
      EXPECT_EQ(long(before + cells.size()), std::ftell(file.file)) << rows << " x " << columns << ", " << before;
      EXPECT_EQ(0x77, std::fgetc(file.file)) << rows << " x " << columns << ", " << before;
      const std::vector<int32_t> plane = PlaneOf(encoder, 0);
      ASSERT_EQ(plane.size(), size_t(rows) * columns);
      int wrong = 0;
      for (size_t k = 0; k < plane.size() && wrong < 3; ++k)
        if (plane[k] != MonochromeCells::CellSample(layout, 12, &cells[2 * k])) {
          ++wrong;
          ADD_FAILURE() << rows << " x " << columns << ", " << before << ": sample " << k << " is " << plane[k];
        }
    }
  }
}

}  // namespace
