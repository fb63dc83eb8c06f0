// The transfer syntaxes of DICOM pixel data as the readers, writers,
// inverters and the DICOM toolkit layer number them. One definition serves
// all of them: the toolkit layer (dicomkit) includes this header.
//
// 100 to 104 are the native (not encapsulated) syntaxes (deflate compresses
// the whole data set, not the pixels), 105 to 125 the encapsulated ones the
// pixel conversion reads (RLE, the JPEG processes and JPEG 2000). The values
// from 126 on (JPEG-LS, MPEG-2, multi-component JPEG 2000 and the private
// syntaxes) are encapsulated too, but the pixel readers cannot read them.
#pragma once

enum TRANSFER_SYNTAX {
  INVALID_TRANSFER_SYNTAX = 0,
  IMPLICIT_LITTLE_ENDIAN = 100,
  EXPLICIT_LITTLE_ENDIAN = 101,
  EXPLICIT_BIG_ENDIAN = 102,
  IMPLICIT_BIG_ENDIAN = 103,
  DEFLATED_EXPLICIT_LITTLE_ENDIAN = 104,
  RLE = 105,
  JPEG_BASELINE = 106,
  JPEG_EXTENDED_2_4 = 107,
  JPEG_EXTENDED_3_5 = 108,
  JPEG_SPEC_NON_HIER_6_8 = 109,
  JPEG_SPEC_NON_HIER_7_9 = 110,
  JPEG_FULL_PROG_NON_HIER_10_12 = 111,
  JPEG_FULL_PROG_NON_HIER_11_13 = 112,
  JPEG_LOSSLESS_NON_HIER_14 = 113,
  JPEG_LOSSLESS_NON_HIER_15 = 114,
  JPEG_EXTENDED_HIER_16_18 = 115,
  JPEG_EXTENDED_HIER_17_19 = 116,
  JPEG_SPEC_HIER_20_22 = 117,
  JPEG_SPEC_HIER_21_23 = 118,
  JPEG_FULL_PROG_HIER_24_26 = 119,
  JPEG_FULL_PROG_HIER_25_27 = 120,
  JPEG_LOSSLESS_HIER_28 = 121,
  JPEG_LOSSLESS_HIER_29 = 122,
  JPEG_LOSSLESS_HIER_14 = 123,
  JPEG_2000_LOSSLESS_ONLY = 124,
  JPEG_2000 = 125,
  JPEG_LS_LOSSLESS = 126,
  JPEG_LS_LOSSY = 127,
  MPEG2_MPML = 128,
  PRIVATE_SYNTAX_1 = 129,
  PRIVATE_SYNTAX_2 = 130,
  JPEG_2000_MC_LOSSLESS_ONLY = 131,
  JPEG_2000_MC = 132,
  MPEG2_MPHL = 133,
};

// Whether pixel data under a syntax are encapsulated (compressed, in items)
// rather than native, and whether they are lossless. Native data are
// lossless; so are RLE, the lossless JPEG processes, JPEG 2000 and JPEG-LS
// in their lossless-only forms. Values outside the enumeration are taken
// for native data. The private syntaxes say nothing of their pixels, so they
// are taken for encapsulated lossy data: never read as native samples.
inline bool IsEncapsulatedSyntax(TRANSFER_SYNTAX syntax, bool& lossless) {
  switch (syntax) {
    case RLE:
    case JPEG_LOSSLESS_NON_HIER_14:
    case JPEG_LOSSLESS_NON_HIER_15:
    case JPEG_LOSSLESS_HIER_28:
    case JPEG_LOSSLESS_HIER_29:
    case JPEG_LOSSLESS_HIER_14:
    case JPEG_2000_LOSSLESS_ONLY:
    case JPEG_LS_LOSSLESS:
    case JPEG_2000_MC_LOSSLESS_ONLY:
      lossless = true;
      return true;
    default:
      break;
  }
  const bool encapsulated = syntax >= RLE && syntax <= MPEG2_MPHL;
  lossless = !encapsulated;
  return encapsulated;
}

// The name of a syntax for log lines and refusals.
inline const char* TransferSyntaxName(TRANSFER_SYNTAX syntax) {
  switch (syntax) {
    case IMPLICIT_LITTLE_ENDIAN: return "Implicit VR Little Endian";
    case EXPLICIT_LITTLE_ENDIAN: return "Explicit VR Little Endian";
    case EXPLICIT_BIG_ENDIAN: return "Explicit VR Big Endian";
    case IMPLICIT_BIG_ENDIAN: return "Implicit VR Big Endian";
    case DEFLATED_EXPLICIT_LITTLE_ENDIAN: return "Deflated Explicit VR Little Endian";
    case RLE: return "RLE Lossless";
    case JPEG_BASELINE: return "JPEG Baseline (Process 1)";
    case JPEG_EXTENDED_2_4: return "JPEG Extended (Process 2 & 4)";
    case JPEG_EXTENDED_3_5: return "JPEG Extended (Process 3 & 5)";
    case JPEG_SPEC_NON_HIER_6_8: return "JPEG Spectral Selection, Non-Hierarchical (Process 6 & 8)";
    case JPEG_SPEC_NON_HIER_7_9: return "JPEG Spectral Selection, Non-Hierarchical (Process 7 & 9)";
    case JPEG_FULL_PROG_NON_HIER_10_12: return "JPEG Full Progression, Non-Hierarchical (Process 10 & 12)";
    case JPEG_FULL_PROG_NON_HIER_11_13: return "JPEG Full Progression, Non-Hierarchical (Process 11 & 13)";
    case JPEG_LOSSLESS_NON_HIER_14: return "JPEG Lossless, Non-Hierarchical (Process 14)";
    case JPEG_LOSSLESS_NON_HIER_15: return "JPEG Lossless, Non-Hierarchical (Process 15)";
    case JPEG_EXTENDED_HIER_16_18: return "JPEG Extended, Hierarchical (Process 16 & 18)";
    case JPEG_EXTENDED_HIER_17_19: return "JPEG Extended, Hierarchical (Process 17 & 19)";
    case JPEG_SPEC_HIER_20_22: return "JPEG Spectral Selection, Hierarchical (Process 20 & 22)";
    case JPEG_SPEC_HIER_21_23: return "JPEG Spectral Selection, Hierarchical (Process 21 & 23)";
    case JPEG_FULL_PROG_HIER_24_26: return "JPEG Full Progression, Hierarchical (Process 24 & 26)";
    case JPEG_FULL_PROG_HIER_25_27: return "JPEG Full Progression, Hierarchical (Process 25 & 27)";
    case JPEG_LOSSLESS_HIER_28: return "JPEG Lossless, Hierarchical (Process 28)";
    case JPEG_LOSSLESS_HIER_29: return "JPEG Lossless, Hierarchical (Process 29)";
    case JPEG_LOSSLESS_HIER_14: return "JPEG Lossless, Non-Hierarchical, First-Order Prediction (Process 14 [Selection Value 1])";
    case JPEG_2000_LOSSLESS_ONLY: return "JPEG 2000 Image Compression (Lossless Only)";
    case JPEG_2000: return "JPEG 2000 Image Compression";
    case JPEG_LS_LOSSLESS: return "JPEG-LS Lossless Image Compression";
    case JPEG_LS_LOSSY: return "JPEG-LS Lossy (Near-Lossless) Image Compression";
    case MPEG2_MPML: return "MPEG2 Main Profile @ Main Level";
    case PRIVATE_SYNTAX_1: return "private transfer syntax 1";
    case PRIVATE_SYNTAX_2: return "private transfer syntax 2";
    case JPEG_2000_MC_LOSSLESS_ONLY: return "JPEG 2000 Part 2 Multi-component Image Compression (Lossless Only)";
    case JPEG_2000_MC: return "JPEG 2000 Part 2 Multi-component Image Compression";
    case MPEG2_MPHL: return "MPEG2 Main Profile @ High Level";
    case INVALID_TRANSFER_SYNTAX: break;
  }
  return "an unknown transfer syntax";
}
