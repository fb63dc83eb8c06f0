// The transfer syntaxes of DICOM pixel data as the readers, writers,
// inverters and the DICOM toolkit layer number them. One definition serves
// all of them: the toolkit layer (dicomkit) includes this header.
//
// 100 to 104 are the native (not encapsulated) syntaxes, 105 to 125 the
// encapsulated ones the pixel conversion reads (RLE, the JPEG processes and
// JPEG 2000). The values from 126 on are known to the toolkit but the pixel
// readers cannot read them.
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
