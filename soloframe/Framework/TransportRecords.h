// The records of the study transports' further operations, which no caller
// here fills yet:
//
// SUIDMapper: a move of images by image: each image UID with the study UID
//   it is to belong to (the other form of a move is MoveImageParams).
// PixelInterfaceAttrib: the pixel side's attributes of an image as the
//   server-access module's record carries them, the fields of
//   PixelInterfaceParams.
// CoeffTransportsParam: how a transport that makes an image's pixel data
//   itself may fetch its coefficients: the request priority and the quality.
//   No transport here makes pixel data itself.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <map>

#include "soloframe/Framework/FrameworkExport.h"
#include "soloframe/Framework/ImageRecords.h"

struct FRAMEWORK_EXPORT SUIDMapper {
  std::map<ACE_CString, ACE_CString> studyUIDOfImage;
};

typedef PixelInterfaceParams PixelInterfaceAttrib;

struct FRAMEWORK_EXPORT CoeffTransportsParam {
  RequestPriority priority = REQUEST_PRIORITY_LOW;
  int16_t quality = 0;
};
