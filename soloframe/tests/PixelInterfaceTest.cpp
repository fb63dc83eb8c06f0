// The pixel interface base: sizes at levels, the compression ratio, the
// default extrema, the quant levels from the provider and the corruption
// mark.
#include <gtest/gtest.h>

#include <ace/Guard_T.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "platform/testing/LogCapture.h"
#include "soloframe/tests/TestPixelInterface.h"
#include "soloframe/tests/TestProvider.h"

namespace {

// GetSizeAtLevel works in place: rows and cols go in as full-size dimensions and come back as the
// level's. It uses the values passed, not the image's own 513 by 1000, so one image serves all the
// cases.
TEST(PixelInterface, SizeAtLevelRoundsUp) {
  TestProvider provider;
  TestPixelInterface image(&provider, ImageParams(513, 1000));
  struct Case {
    int rows, cols, level, wantRows, wantCols;
  };
  // Each level halves the sides, and a remainder still takes a whole sample: 513 at level 3 is 513
  // / 8 = 64.125, so 65, while 1000 / 8 is exactly 125. A side never drops to 0: 1 at level 5
  // stays 1.
  for (const Case& c : {Case{513, 1000, 3, 65, 125}, Case{513, 1000, 0, 513, 1000}, Case{1, 1, 5, 1, 1},
                        Case{64, 64, 6, 1, 1}, Case{65, 64, 6, 2, 1}}) {
    int rows = c.rows, cols = c.cols;
    image.GetSizeAtLevel(rows, cols, c.level);
    EXPECT_EQ(rows, c.wantRows) << c.rows << " at " << c.level;
    EXPECT_EQ(cols, c.wantCols) << c.cols << " at " << c.level;
  }
}

TEST(PixelInterface, CompressionRatioIsZeroUntilBytesArrive) {
  TestProvider provider;
  TestPixelInterface image(&provider, ImageParams(512, 512));
  EXPECT_EQ(image.GetCompressionRatio(), 0.0f);
  image.Receive(1000);
  // 512 * 512 pixels at two bytes each are 524288 bytes, over the 1000 received.
  EXPECT_FLOAT_EQ(image.GetCompressionRatio(), 524.288f);
}

// The pixel range is taken first, then the expected range (coeffMin and coeffMax), then the full
// range of the bit depth. A range counts as empty when its ends are equal, even at a value other
// than 0, such as 5 and 5.
TEST(PixelInterface, ExtremaAndTheirDefaults) {
  struct Case {
    const char* name;
    bool isUnsigned;
    int bits, pixelMin, pixelMax, expectedMin, expectedMax, wantMin, wantMax;
  };
  // Signed full ranges are split around zero: 12 bits give -2048 to 2047. A signed pixel minimum
  // of 65535 is the 16-bit pattern of -1.
  const Case cases[] = {
      {"unsigned 12 bits, both ranges empty", true, 12, 0, 0, 7, 7, 0, 4095},
      {"unsigned 16 bits, both ranges empty", true, 16, 5, 5, 0, 0, 0, 65535},
      {"signed 16-bit patterns sign-extended", false, 16, 65535, 1, 0, 0, -1, 1},
      {"signed 12 bits, both ranges empty", false, 12, 3, 3, 9, 9, -2048, 2047},
      {"signed 16 bits, both ranges empty", false, 16, 0, 0, 0, 0, -32768, 32767},
      {"pixel range empty, expected range kept", true, 12, 4, 4, 10, 900, 10, 900},
      {"pixel range wins", true, 12, 20, 3000, 10, 900, 20, 3000},
  };
  TestProvider provider;
  for (const Case& c : cases) {
    PixelInterfaceParams params = ImageParams(8, 8);
    params.dataIsUnsigned = c.isUnsigned;
    params.bpp = c.bits;
    params.pixelMin = c.pixelMin;
    params.pixelMax = c.pixelMax;
    params.coeffMin = c.expectedMin;
    params.coeffMax = c.expectedMax;
    TestPixelInterface image(&provider, params);
    int min = 0, max = 0;
    image.GetPixelValueExtrema(min, max);
    EXPECT_EQ(min, c.wantMin) << c.name;
    EXPECT_EQ(max, c.wantMax) << c.name;
  }
}

// The factor is set before the image is constructed, and both the default and the current level
// must then read 3.
TEST(PixelInterface, QuantLevelsStartAtTheProvidersQualityFactor) {
  TestProvider provider;
  provider.SetDefaultQualityFactor(3);
  TestPixelInterface image(&provider, ImageParams(8, 8, -1));
  EXPECT_EQ(image.GetDefaultQuantLevel(), 3);
  EXPECT_EQ(image.GetCurrentQuantLevel(), 3);
  EXPECT_EQ(image.GetProvider(), &provider);
  EXPECT_EQ(image.GetPartitionDimension(), 64);  // -1 names none
  EXPECT_EQ(image.GetImageKey(), "img-1");
  EXPECT_EQ(image.ReconstructedRegionQuantLevel(0, 1, 0, 1, 0), -1);
  EXPECT_FALSE(image.Color());
  EXPECT_FALSE(image.Lossy());
}

// The mark keeps the first text, while each exception carries the text of its own call. Corrupted
// writes to its argument only when the image is marked.
TEST(PixelInterface, FirstCorruptionTextStaysAndEveryReportThrows) {
  TestSupport::LogCapture log;
  TestProvider provider;
  TestPixelInterface image(&provider, ImageParams(8, 8));
  ACE_CString text("untouched");
  EXPECT_FALSE(image.Corrupted(text));
  EXPECT_EQ(text, "untouched");

  try {
    image.SetCorrupted("first damage");
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "first damage");
  }
  try {
    image.SetCorrupted("second damage");
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "second damage");
  }
  EXPECT_TRUE(image.Corrupted(text));
  EXPECT_EQ(text, "first damage");
  EXPECT_TRUE(log.Contains("CORRUPT IMAGE: first damage\n"));
}

TEST(PixelInterface, ImageMutexIsRecursive) {
  TestProvider provider;
  TestPixelInterface image(&provider, ImageParams(8, 8));
  ACE_Guard<ACE_Recursive_Thread_Mutex> outer(image.GetMutex());
  ACE_Guard<ACE_Recursive_Thread_Mutex> inner(image.GetMutex());
  EXPECT_TRUE(inner.locked());
  // Another thread waits for it.
  bool taken = true;
  // The try has to come from a second thread, since the owner of a recursive mutex would get it
  // again. tryacquire returns 0 on success, so taken must turn false; the join comes before the
  // read and while both guards still hold.
  std::thread other([&] { taken = image.GetMutex().tryacquire() == 0; });
  other.join();
  EXPECT_FALSE(taken);
}

}  // namespace
