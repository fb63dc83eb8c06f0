// Modality LUT with inversion map: the forward mapping and its ranks, exact
// rebuilding of the stored values, and who owns the map.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "vexelon/Transform/VexelonDICOMLUT.h"

namespace {

// The map is a bare array without a length, so `count` must not exceed the number of pixels that
// were coded. Ownership stays with the caller's map.
std::vector<int> Ranks(const VexelonDICOMLUT::InversionMap& map, int count) {
  return std::vector<int>(map.get(), map.get() + count);
}

// Codes `values` with a LUT, then rebuilds them with a second LUT made from
// the same entries, the extracted map and the extrema, as the codec does.
template <class Stored>
std::vector<Stored> RoundTrip(int count, short first, const std::vector<uint16_t>& entries,
                              const std::vector<int32_t>& values, int rows, int cols) {
  // ApplyLUT works in place, so a copy is coded and `values` stays available to the caller for
  // comparison.
  std::vector<int32_t> coded = values;
  VexelonDICOMLUT coder(count, first, 16, entries);
  coder.ApplyLUT(coded.data(), rows, cols, cols);
  int minimum = 0, maximum = 0;
  VexelonDICOMLUT::InversionMap map = coder.ExtractInversionMap(minimum, maximum);

  // This takes the entries through a bare pointer where the coder took the vector, so `count` must
  // match the entries really there. A count of 0 would stand for 65536.
  VexelonDICOMLUT rebuilder(count, first, 16, entries.data());
  // release() gives up the array and the rebuilder takes it over, so nothing here deletes it. The
  // map and the extrema go in before InvertLUT, which works over the range they give.
  rebuilder.SetInversionMap(map.release());
  rebuilder.SetDataExtrema(minimum, maximum);
  rebuilder.InvertLUT(false);
  // The coded samples are narrowed to the stored type before inversion, so for uint16_t the LUT
  // outputs must fit in 16 bits.
  std::vector<Stored> out(coded.begin(), coded.end());
  rebuilder.ApplyInverseLUT(out.data(), rows, cols, cols);
  return out;
}

}  // namespace

TEST(VexelonDICOMLUT, SharedOutputsGetRanksAndComeBackExactly) {
  const std::vector<uint16_t> lut = {10, 10, 20, 20};
  VexelonDICOMLUT coder(4, 0, 16, lut);
  EXPECT_EQ(coder.MaxLUTMapValue(), 20);
  std::vector<int32_t> values = {0, 1, 2, 3, 3, 1};
  coder.ApplyLUT(values.data(), 2, 3, 3);
  EXPECT_EQ(values, (std::vector<int32_t>{10, 10, 20, 20, 20, 10}));
  // Preset to a value the image does not hold, so the checks below show that both extrema were
  // really written.
  int minimum = -9, maximum = -9;
  VexelonDICOMLUT::InversionMap map = coder.ExtractInversionMap(minimum, maximum);
  ASSERT_NE(map.get(), nullptr);
  // A rank counts the smaller stored values that share the same output. 0 and 1 both give 10 and
  // get ranks 0 and 1; 2 and 3 both give 20 and start again at 0 and 1. Output and rank together
  // therefore name one stored value.
  EXPECT_EQ(Ranks(map, 6), (std::vector<int>{0, 1, 0, 1, 1, 1}));
  EXPECT_EQ(minimum, 0);
  EXPECT_EQ(maximum, 3);

  EXPECT_EQ(coder.ExtractInversionMap(minimum, maximum).get(), nullptr);  // handed over once

  const std::vector<int32_t> stored = {0, 1, 2, 3, 3, 1};
  // The same six values go through as 2 x 3 in 32 bits and then as 3 x 2 in 16 bits, covering both
  // sample types.
  EXPECT_EQ(RoundTrip<int32_t>(4, 0, lut, stored, 2, 3), stored);
  EXPECT_EQ(RoundTrip<uint16_t>(4, 0, lut, stored, 3, 2),
            (std::vector<uint16_t>{0, 1, 2, 3, 3, 1}));
}

TEST(VexelonDICOMLUT, ValuesOutsideTheMappedRangeTakeTheEndEntries) {
  // First mapped 5, entries for 5..7; 2 and 3 take entry 0, 9 and 12 the last.
  const std::vector<uint16_t> lut = {100, 200, 300};
  std::vector<int32_t> values = {2, 3, 5, 6, 7, 9, 12};
  const std::vector<int32_t> stored = values;
  VexelonDICOMLUT coder(3, 5, 16, lut);
  coder.ApplyLUT(values.data(), 1, 7, 7);
  EXPECT_EQ(values, (std::vector<int32_t>{100, 100, 100, 200, 300, 300, 300}));
  int minimum, maximum;
  // Values missing from the image use up ranks too. Output 100 belongs to 2, 3, 4 and 5, so 5 has
  // rank 3 although 4 never occurs; output 300 belongs to 7 up to 12, so 9 has rank 2 and 12 has
  // rank 5.
  EXPECT_EQ(Ranks(coder.ExtractInversionMap(minimum, maximum), 7),
            (std::vector<int>{0, 1, 3, 0, 0, 2, 5}));  // ranks over every value 2..12
  EXPECT_EQ(RoundTrip<int32_t>(3, 5, lut, stored, 1, 7), stored);
}

TEST(VexelonDICOMLUT, SignedStoredValuesComeBackNegative) {
  std::vector<uint16_t> lut(4096);
  for (size_t k = 0; k < lut.size(); ++k) lut[k] = uint16_t(k / 3);  // three values per output
  std::vector<int32_t> stored;
  for (int v = -1024; v < 3072; v += 7) stored.push_back(v);
  // The loop yields 586 values; they are cut to 580 to fill the 20 x 29 image exactly.
  stored.resize(580);
  EXPECT_EQ(RoundTrip<int32_t>(4096, -1024, lut, stored, 20, 29), stored);
}

TEST(VexelonDICOMLUT, RandomImagesRoundTripWithStrides) {
  std::mt19937 random(11);
  std::vector<uint16_t> lut(1000);
  for (uint16_t& e : lut) e = uint16_t(random() % 40);
  const int rows = 37, cols = 23, stride = 31;
  // 77777 lies far outside the image values, so padding that was scanned for the extrema or
  // converted would show.
  std::vector<int32_t> values(rows * stride, 77777);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) values[r * stride + c] = int32_t(random() % 1200) - 50;
  const std::vector<int32_t> stored = values;

  VexelonDICOMLUT coder(1000, 0, 12, lut);
  coder.ApplyLUT(values.data(), rows, cols, stride);
  int minimum, maximum;
  VexelonDICOMLUT::InversionMap map = coder.ExtractInversionMap(minimum, maximum);
  VexelonDICOMLUT rebuilder(1000, 0, 12, lut);
  // The map is handed over as an owning pointer here, where RoundTrip passes a raw one.
  rebuilder.SetInversionMap(std::move(map));
  rebuilder.SetDataExtrema(minimum, maximum);
  rebuilder.InvertLUT(false);
  rebuilder.ApplyInverseLUT(values.data(), rows, cols, stride);
  EXPECT_EQ(values, stored);  // padding (77777) untouched as well
}

TEST(VexelonDICOMLUT, RanksAbove32767RebuildExactly) {
  // One output for all 65536 stored values: ranks run up to 65535.
  const std::vector<uint16_t> lut = {42};
  std::vector<int32_t> stored(65536);
  for (int v = 0; v < 65536; ++v) stored[v] = 65535 - v;
  // With a single output the rank alone tells the values apart. A rank such as 65535 sits in the
  // signed 16-bit map as -1 and has to be read back as unsigned, or the upper half of the range
  // would be lost.
  const std::vector<uint16_t> back = RoundTrip<uint16_t>(1, 0, lut, stored, 256, 256);
  EXPECT_EQ(std::vector<int32_t>(back.begin(), back.end()), stored);
}

TEST(VexelonDICOMLUT, EntryCountZeroMeans65536) {
  std::vector<uint16_t> lut(65536);
  for (size_t k = 0; k < lut.size(); ++k) lut[k] = uint16_t(65535 - k);
  VexelonDICOMLUT coder(0, 0, 16, lut.data());
  std::vector<int32_t> values = {0, 1, 40000, 65535};
  coder.ApplyLUT(values.data(), 1, 4, 4);
  // Entry k holds 65535 - k, so 40000 gives 25535. Reading the count as a literal 0 would leave no
  // entries to look up.
  EXPECT_EQ(values, (std::vector<int32_t>{65535, 65534, 25535, 0}));
}

TEST(VexelonDICOMLUT, TooWideADataRangeIsRefusedWithoutChange) {
  // -40000 to 40000 spans 80001 values, more than the 65536 different ranks a 16-bit map element
  // can hold.
  VexelonDICOMLUT lut(2, 0, 16, std::vector<uint16_t>{1, 2});
  std::vector<int32_t> values = {-40000, 40000};
  EXPECT_THROW(lut.ApplyLUT(values.data(), 1, 2, 2), std::runtime_error);
  // The range has to be checked before the first sample is written, since the conversion is in
  // place and a late failure would leave the plane half coded.
  EXPECT_EQ(values, (std::vector<int32_t>{-40000, 40000}));
  int minimum, maximum;
  EXPECT_EQ(lut.ExtractInversionMap(minimum, maximum).get(), nullptr);

  // The difference of these extrema is 4294967295, which overflows a signed 32-bit int, so the
  // width has to be computed in a wider type to be refused.
  lut.SetDataExtrema(INT32_MIN, INT32_MAX);  // extrema from a damaged component
  EXPECT_THROW(lut.InvertLUT(false), std::runtime_error);
}

TEST(VexelonDICOMLUT, AMapThatDoesNotBelongToTheLUTGivesStoredValuesWithoutOverrun) {
  const std::vector<uint16_t> entries = {10, 10, 20, 20};
  VexelonDICOMLUT lut(4, 0, 16, entries);
  lut.SetDataExtrema(0, 3);
  lut.SetInversionMap(new int16_t[4]{1, 5, -1, 0});  // ranks 5 and 65535 do not exist
  lut.InvertLUT(false);
  std::vector<int32_t> values = {10, 10, 20, 99};  // no stored value gives 99
  lut.ApplyInverseLUT(values.data(), 1, 4, 4);
  // The first 10 with rank 1 gives 1. The second 10 asks for rank 5 and falls back to the lowest
  // value for that output, 0; 20 with rank 65535 falls back to 2 in the same way. 99 has no stored
  // value and is left as it was.
  EXPECT_EQ(values, (std::vector<int32_t>{1, 0, 2, 99}));

  VexelonDICOMLUT noMap(4, 0, 16, entries);  // no map at all: rank 0 everywhere
  noMap.SetDataExtrema(0, 3);
  noMap.InvertLUT(false);
  std::vector<uint16_t> words = {10, 20};
  noMap.ApplyInverseLUT(words.data(), 1, 2, 2);
  EXPECT_EQ(words, (std::vector<uint16_t>{0, 2}));
}

TEST(VexelonDICOMLUT, CopyingTakesTheEntriesAndTheMapOver) {
  VexelonDICOMLUT source(4, 0, 16, std::vector<uint16_t>{10, 10, 20, 20});
  std::vector<int32_t> values = {0, 1, 2, 3};
  source.ApplyLUT(values.data(), 1, 4, 4);

  // Copying moves the contents despite the syntax: afterwards the source has neither map nor
  // entries, so it must not be used for coding again.
  VexelonDICOMLUT copy(source);
  int minimum, maximum;
  EXPECT_EQ(source.ExtractInversionMap(minimum, maximum).get(), nullptr);
  std::vector<int32_t> probe = {3};
  source.ApplyLUT(probe.data(), 1, 1, 1);  // no entries left: everything maps to 0
  EXPECT_EQ(probe[0], 0);

  // The copy holds the map and inverts without further set-up.
  copy.ApplyInverseLUT(values.data(), 1, 4, 4);
  // The coded values were 10, 10, 20, 20, so getting 0 to 3 back needs the ranks as well as the
  // entries.
  EXPECT_EQ(values, (std::vector<int32_t>{0, 1, 2, 3}));

  VexelonDICOMLUT assigned(1, 0, 16, std::vector<uint16_t>{7});
  assigned.SetInversionMap(new int16_t[3]());  // released by the assignment
  assigned = copy;
  VexelonDICOMLUT::InversionMap map = assigned.ExtractInversionMap(minimum, maximum);
  ASSERT_NE(map.get(), nullptr);
  EXPECT_EQ(Ranks(map, 4), (std::vector<int>{0, 1, 0, 1}));
  // Inverting did not use up the map, so the copy still had it to give to `assigned` and is left
  // without one.
  EXPECT_EQ(copy.ExtractInversionMap(minimum, maximum).get(), nullptr);
  EXPECT_EQ(assigned.MaxLUTMapValue(), 20);

  assigned = assigned;  // self-assignment keeps everything
  std::vector<int32_t> again = {2};
  assigned.ApplyLUT(again.data(), 1, 1, 1);
  EXPECT_EQ(again[0], 20);
}

TEST(VexelonDICOMLUT, HeldMapsAreReleasedWhenReplacedOrDestroyed) {
  // No assertion sees a release as such; a leak or double delete in these steps shows under a
  // memory checker. What is asserted is that setting a null map leaves nothing to extract.
  VexelonDICOMLUT lut(2, 0, 16, std::vector<uint16_t>{1, 2});
  lut.SetInversionMap(new int16_t[100]());
  lut.SetInversionMap(new int16_t[200]());  // the first is released
  lut.SetInversionMap(VexelonDICOMLUT::InversionMap(new int16_t[10]()));
  std::vector<int32_t> values = {0, 1};
  lut.ApplyLUT(values.data(), 1, 2, 2);  // replaces the held map
  lut.SetInversionMap(nullptr);
  int minimum, maximum;
  EXPECT_EQ(lut.ExtractInversionMap(minimum, maximum).get(), nullptr);
  lut.SetInversionMap(new int16_t[5]());  // released by the destructor
}

TEST(VexelonDICOMLUT, ALUTWithoutEntriesMapsToZero) {
  // Count 0 comes with an empty vector here and means no entries, unlike the 65536 entries it
  // stands for when the table is really there.
  VexelonDICOMLUT lut(0, 0, 16, std::vector<uint16_t>{});
  EXPECT_EQ(lut.MaxLUTMapValue(), 0);
  std::vector<int32_t> values = {5, 6};
  lut.ApplyLUT(values.data(), 1, 2, 2);
  EXPECT_EQ(values, (std::vector<int32_t>{0, 0}));
  // The object that coded the plane can invert it without InvertLUT. 5 and 6 both became 0, and
  // their ranks 0 and 1 over the range 5 to 6 tell them apart.
  lut.ApplyInverseLUT(values.data(), 1, 2, 2);
  EXPECT_EQ(values, (std::vector<int32_t>{5, 6}));
}
