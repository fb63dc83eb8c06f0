// RGB: the reader and the writer.
#include "vexelon/Transform/DICOMFormatWriters.h"
#include "vexelon/Transform/DICOMPhotometricReaders.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "basekit/Base/Text/Base64Coder.h"
#include "basekit/Base/ByteReader.h"
#include "basekit/Base/Crash/MemoryAllocationException.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/DecodeMgr.h"
#include "vexelon/Transform/CodecMgr/EncodeMgr.h"
#include "vexelon/Transform/CodecMgr/Internals/AllocationFailure.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/Transform/DICOMEncapsulated.h"
#include "vexelon/Transform/DICOMPixelAttributes.h"
#include "vexelon/Transform/DICOMTagKeys.h"
#include "vexelon/Transform/Internals/DICOMPixelShared.h"

using namespace DICOMPixelInternals;

// --- RGBDICOMReader ---

int RGBDICOMReader::ReadPixelData() {
  // The length counts three bytes per pixel, so length / 3 is the plane size used below; 0 means
  // the frame was refused.
  const uint32_t length = CheckColourFrame("RGBDICOMReader", kMsgRGB);
  if (length == 0) return -1;
  bool lossless = true;
  const bool encapsulated = TSisEncapsulated(m_transferSyntax, lossless);
  if (encapsulated && !lossless) return KeepLossyStream("RGBDICOMReader", true);
  SetPixelDataLength(length);

  // The pointer planar refers either to owned or, for RLE, to the encoder's own buffer, so owned
  // must live until PlanesToCanonical has run.
  CommonCodecMgr::ByteArray owned;
  const uint8_t* planar = nullptr;
  if (m_transferSyntax == RLE) {
    if (Read444RLEData() != 1) {
      CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                     "RGBDICOMReader::ReadPixelData: Call to Read444RLEData failed\n");
      return -1;
    }
    planar = m_encodeMgr->Getpbdata();
  } else if (encapsulated) {
    CommonCodecMgr::ByteArray decoded;
    // A non-zero result is passed on as this method's own; only 0 means that decoded holds samples
    // still to be converted.
    const int kept = KeepOrDecodeLossless(3, true, true, kMsgRGBDecoder, decoded);
    if (kept != 0) return kept;
    owned = Allocate(length,
                     "RGBDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = "
                     "%d, Rows = %d, Cols = %d, Planes = 3");
    // The decoder gives triples while PlanesToCanonical needs planes: the pixels 1 2 3 and 4 5 6
    // become 1 4, 2 5, 3 6.
    Deinterleave(decoded.get(), owned.get(), length / 3);
    planar = owned.get();
  } else {
    owned = Allocate(length,
                     "RGBDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = "
                     "%d, Rows = %d, Cols = %d, Planes = 3");
    // Whichever layout is stored, owned ends up holding three planes; the flag says whether
    // triples have to be split on the way.
    const bool interleaved = m_planarConfiguration == 0;
    if (ReadNativeColour(owned.get(), length, interleaved, kMsgRGB,
                         interleaved ? "RGBDICOMReader::ReadPixelData() failed.\n" : nullptr) != 1)
      return -1;
    planar = owned.get();
  }
  // The inversion copy (of the samples as stored, planar whatever the
  // stored layout) is not made of decoded streams.
  if (!encapsulated || m_transferSyntax == RLE) HandInversionCopy(planar, length);
  PlanesToCanonical(planar, Rows(), Columns(), CanonicalPlanes(3, "RGBDICOMReader::ReadPixelData"),
                    m_encodeMgr->BufferPlaneOffset(), Stride(), FromRgb);
  // RGBDICOMWriter rebuilds pixels only from this format, so the mark has to agree with the
  // FromRgb conversion above.
  m_encodeMgr->SetiFormat(CommonCodecMgr::YBR_FROM_RGB);
  return 1;
}

int RGBDICOMWriter::WritePixelData() {
  if (KeptStream()) return WriteLossyJPEGData();
  // RgbBytes undoes the FromRgb conversion alone, so planes in another format are not written and
  // 0 bytes are reported.
  if (m_DM->GetiFormat() != CommonCodecMgr::YBR_FROM_RGB) return 0;
  uint32_t length = 0;
  uint8_t* out = ColourOutput("RGBDICOMWriter::WritePixelData", 3,
                              "RGBDICOMWriter::WritePixelData: Failed to allocate memory for bTemp. "
                              "Length = %d, Rows = %d, Cols = %d",
                              length);
  if (!out) return 0;
  // Canonical rows lie GetBufCols apart while the output is packed at GetCols: with 500 columns
  // and a stride of 512, row 1 is read from index 512 and written from pixel 500.
  WriteColourBytes(out, Plane(0), Plane(1), Plane(2), m_DM->GetRows(), m_DM->GetCols(),
                   m_DM->GetBufCols(), planarConfiguration_ == 1, RgbBytes);
  return static_cast<int>(length);
}
