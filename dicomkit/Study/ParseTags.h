// ParseTags: turns one attribute of a toolkit message (or of an item inside
// one) into the value of a study-document element.
//
// Texts become a single value, or one single value per value of a
// multi-valued attribute; numbers of more than 50 values become one Base64
// text of their binary form (element attribute "Encode" = "base64"); binary
// values (OB, OW) become Base64 text, overlay data above 512 bytes deflated
// first ("Encode" = "base64z"); sequences become a list of element lists,
// one per item. A binary value above kMaximumBinaryValueBytes is not taken:
// the conversion holds every value it encodes in memory.
//
// A new object is made for each conversion; one thread uses it. Failures of
// single attributes are logged and answered with false (the element then
// holds nothing to keep); nothing is thrown but std::bad_alloc.
#pragma once

#include <ace/SString.h>

#include <cstddef>
#include <vector>

#include "dicomkit/DicomkitExport.h"
#include "dicomkit/Toolkit/McToolkit.h"

namespace SOS {
class Element;
}

class DICOMKIT_EXPORT ParseTags {
 public:
  // Binary values longer than this are left out of the document.
  static const unsigned long kMaximumBinaryValueBytes = 16ul * 1024 * 1024;
  // Numeric attributes with more values than this are stored as Base64.
  static const int kMaximumNumbersAsText = 50;

  ParseTags();
  virtual ~ParseTags();
  ParseTags(const ParseTags&) = delete;
  ParseTags& operator=(const ParseTags&) = delete;

  // Gives the element the value of attribute `tag` (of VR `vr`) of a message
  // or item; true when the element received one.
  bool getNextValue(int id, unsigned long tag, MC_VR vr, SOS::Element& element);

 private:
  bool insertSequence(int id, unsigned long tag, SOS::Element& element);
  bool InsertStringTag(int id, unsigned long tag, SOS::Element& element);
  bool InsertStringTagFromFloat(int id, unsigned long tag, SOS::Element& element);
  bool InsertBinaryTag(int id, unsigned long tag, SOS::Element& element);
  // Grows the buffer to hold value `valueNumber` (from 1) and reads it into it.
  MC_STATUS IncreaseBufferSizeAndGetTheValue(int id, unsigned long tag, int valueNumber);
  bool getValueArrayAsBase64String(int id, unsigned long tag, int count, MC_VR vr, ACE_CString& text);

  std::vector<char> m_buffer;
};
