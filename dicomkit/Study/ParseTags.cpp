/*
 * Turns the attributes of a toolkit message into SOS elements. getNextValue picks a conversion by
 * VR: text and short number lists become plain strings, long number lists and binary data become
 * Base64 with an "Encode" attribute, and sequences recurse through insertSequence back into
 * getNextValue. Each conversion returns false when it has nothing to offer, and insertSequence
 * then drops the child element. The string conversions share m_buffer, which grows as needed and
 * is kept between tags, so one ParseTags object must not be used by two threads at once.
 */
#include "dicomkit/Study/ParseTags.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "basekit/iostreams/OutputZMemStream.h"
#include "platform/Log.h"
#include "xml/Base/XmlStringConversion.h"
#include "xml/SOS/Element.h"

namespace {

// Starting size of m_buffer; longer strings enlarge it in IncreaseBufferSizeAndGetTheValue.
const size_t kInitialBufferBytes = 4096;
// Overlay data above this many bytes is deflated before it is encoded.
const size_t kLargestPlainOverlay = 512;

// A tag is private when its group number, the upper 16 bits, is odd: 0x00291010 has group 0x0029
// and is private, 0x60003000 is not.
bool IsPrivate(unsigned long tag) { return ((tag >> 16) & 1) != 0; }

// Sets a single value of Base64 text with its "Encode" attribute; an empty
// text sets nothing.
void SetEncoded(SOS::Element& element, const ACE_CString& text, const char* encoding) {
  if (text.length() == 0) return;
  element.addSingle().set(text.c_str(), static_cast<unsigned>(text.length()));
  element.insertAttribute("Encode", encoding);
}

// One text becomes a single value, several become a multi-value in the same order. Callers make
// sure the list is not empty.
void SetTexts(SOS::Element& element, const std::vector<ACE_CString>& texts) {
  if (texts.size() == 1) {
    element.addSingle().set(texts[0].c_str(), static_cast<unsigned>(texts[0].length()));
    return;
  }
  SOS::MultiValue& values = element.addMulti();
  for (const ACE_CString& text : texts) values.addSingle().set(text.c_str(), static_cast<unsigned>(text.length()));
}

// Collects a binary value handed over in blocks by the toolkit.
struct BinaryCollector {
  // Bytes gathered so far; CollectBinary empties it once the value is complete.
  std::vector<unsigned char> bytes;
  // Receives the encoded text. It has no default, so it must be set before the collector is handed
  // to the toolkit.
  SOS::Element* element;
  bool tooLong = false;
};

MC_STATUS CollectBinary(int /*id*/, unsigned long tag, void* userInfo, int dataSize, void* dataBuffer, int /*isFirst*/,
                        int isLast) {
  BinaryCollector& collector = *static_cast<BinaryCollector*>(userInfo);
  if (dataSize > 0) {
    // Tested before the block is added, so the collected bytes never exceed the limit. The error
    // status makes the toolkit stop, and InsertBinaryTag then reports failure.
    if (collector.bytes.size() + static_cast<size_t>(dataSize) > ParseTags::kMaximumBinaryValueBytes) {
      collector.tooLong = true;
      return MC_CALLBACK_CANNOT_COMPLY;
    }
    const unsigned char* data = static_cast<const unsigned char*>(dataBuffer);
    collector.bytes.insert(collector.bytes.end(), data, data + dataSize);
  }
  // Encoding waits for the last block, because Base64 and deflate work on the whole value.
  if (!isLast) return MC_NORMAL_COMPLETION;
  ACE_CString text;
  // The mask ignores the low byte of the group, so Overlay Data of every plane matches: 0x60023000
  // masked gives 0x60003000.
  const bool overlay = (tag & 0xFF00FFFFul) == 0x60003000ul;
  if (overlay && collector.bytes.size() > kLargestPlainOverlay) {
    OutputZMemStream deflated(static_cast<unsigned>(collector.bytes.size()), 0, nullptr, 9);
    deflated.WriteBytes(collector.bytes.data(), collector.bytes.size());
    // Must come before Data and CurPos are read, or the end of the compressed data could be
    // missing.
    deflated.Flush();
    ConvertBinToXmlString(deflated.Data(), static_cast<unsigned>(deflated.CurPos()), text);
    // The different name tells a reader to inflate after decoding. An overlay of exactly 512 bytes
    // still goes out as plain "base64".
    SetEncoded(*collector.element, text, "base64z");
  } else {
    ConvertBinToXmlString(collector.bytes.data(), static_cast<unsigned>(collector.bytes.size()), text);
    SetEncoded(*collector.element, text, "base64");
  }
  collector.bytes.clear();
  return MC_NORMAL_COMPLETION;
}

}  // namespace

ParseTags::ParseTags() : m_buffer(kInitialBufferBytes) {}

ParseTags::~ParseTags() = default;

// Returns whether `element` was given content; on false the caller should discard it, since a
// conversion may have begun to fill it.
bool ParseTags::getNextValue(int id, unsigned long tag, MC_VR vr, SOS::Element& element) {
  switch (vr) {
    case MC_VR_AE: case MC_VR_AS: case MC_VR_CS: case MC_VR_DA: case MC_VR_DS: case MC_VR_DT: case MC_VR_IS:
    case MC_VR_LO: case MC_VR_LT: case MC_VR_PN: case MC_VR_SH: case MC_VR_ST: case MC_VR_TM: case MC_VR_UT:
    case MC_VR_UI:
      return InsertStringTag(id, tag, element);
    case MC_VR_SS: case MC_VR_US: case MC_VR_AT: case MC_VR_SL: case MC_VR_UL: case MC_VR_FD: case MC_VR_FL: {
      int count = 0;
      // Long lists are packed as binary to keep the output small. If the count cannot be read, the
      // values are tried as text.
      if (MC_Get_Value_Count(id, tag, &count) == MC_NORMAL_COMPLETION && count > kMaximumNumbersAsText) {
        ACE_CString text;
        if (!getValueArrayAsBase64String(id, tag, count, vr, text)) return false;
        SetEncoded(element, text, "base64");
        return true;
      }
      // FL has its own text conversion, which fixes the number of digits and the decimal
      // separator; the other numeric types use the toolkit's strings.
      return vr == MC_VR_FL ? InsertStringTagFromFloat(id, tag, element) : InsertStringTag(id, tag, element);
    }
    // Left out without a log entry.
    case MC_VR_UN:
    case MC_VR_OF:
      return false;
    case MC_VR_OB:
    case MC_VR_OW:
      // Private binary values are skipped. Private tags of other types are still converted.
      return !IsPrivate(tag) && InsertBinaryTag(id, tag, element);
    case MC_VR_SQ:
      return insertSequence(id, tag, element);
    default:
      CALPENO_LOG_ID(1692, LM_WARNING, "ParseTags::getNextValue: Tag %08x has an unrecognized VR\n",
                     static_cast<unsigned>(tag));
      return false;
  }
}

bool ParseTags::InsertBinaryTag(int id, unsigned long tag, SOS::Element& element) {
  unsigned long length = 0;
  // Spares fetching a value that would be refused anyway. When the length cannot be read,
  // CollectBinary still enforces the same limit while collecting.
  if (MC_Get_Value_Length(id, tag, 1, &length) == MC_NORMAL_COMPLETION && length > kMaximumBinaryValueBytes) {
    CALPENO_LOG(LM_ERROR, "ParseTags::InsertBinaryTag: Tag %08x holds %u bytes, more than the %u taken; left out\n",
                static_cast<unsigned>(tag), static_cast<unsigned>(length),
                static_cast<unsigned>(kMaximumBinaryValueBytes));
    return false;
  }
  BinaryCollector collector;
  collector.element = &element;
  const MC_STATUS status = MC_Get_Value_To_Function(id, tag, &collector, CollectBinary);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG, "ParseTags::InsertBinaryTag: Failed to get value for Tag %08x. Merge Error: %C\n",
                static_cast<unsigned>(tag), MC_Error_Message(status));
    return false;
  }
  return true;
}

// Collects all values of the attribute as strings and sets them together. An attribute with no
// value, or with one null value, returns false and logs nothing.
bool ParseTags::InsertStringTag(int id, unsigned long tag, SOS::Element& element) {
  MC_STATUS status = MC_Get_Value_To_String(id, tag, static_cast<int>(m_buffer.size()), m_buffer.data());
  if (status == MC_BUFFER_TOO_SMALL) status = IncreaseBufferSizeAndGetTheValue(id, tag, 1);
  if (status == MC_EMPTY_VALUE) return false;
  if (status == MC_NULL_VALUE) {
    // A null first value does not mean the attribute is empty: with more than one value the loop
    // goes on, and the null becomes an empty text.
    int count = 0;
    if (MC_Get_Value_Count(id, tag, &count) != MC_NORMAL_COMPLETION || count <= 1) return false;
  }
  std::vector<ACE_CString> texts;
  while (status == MC_NORMAL_COMPLETION || status == MC_NULL_VALUE) {
    texts.push_back(status == MC_NULL_VALUE ? ACE_CString() : ACE_CString(m_buffer.data()));
    // Clears the previous text, so it cannot be taken for the next value.
    m_buffer[0] = '\0';
    status = MC_Get_Next_Value_To_String(id, tag, static_cast<int>(m_buffer.size()), m_buffer.data());
    if (status == MC_BUFFER_TOO_SMALL)
      status = IncreaseBufferSizeAndGetTheValue(id, tag, static_cast<int>(texts.size()) + 1);
  }
  if (texts.empty()) {
    CALPENO_LOG(LM_DEBUG, "ParseTags::InsertStringTag: Failed to get value for Tag %08x. Merge Error: %C\n",
                static_cast<unsigned>(tag), MC_Error_Message(status));
    return false;
  }
  SetTexts(element, texts);
  return true;
}

// Enlarges m_buffer for value `valueNumber`, counted from 1, and reads again from the first value
// on. For value 3 that is one first read and two steps, after which the caller's own stepping
// continues from there.
MC_STATUS ParseTags::IncreaseBufferSizeAndGetTheValue(int id, unsigned long tag, int valueNumber) {
  CALPENO_LOG(LM_DEBUG, "ParseTags::IncreaseBufferSizeAndGetTheValue: Buffer size is being increased for tag = %08x\n",
              static_cast<unsigned>(tag));
  unsigned long length = 0;
  MC_STATUS status = MC_Get_Value_Length(id, tag, valueNumber, &length);
  if (status != MC_NORMAL_COMPLETION) return status;
  // Leaves room for the terminator and rounds to an even size: 5000 gives 5004, 5001 gives 5006.
  // The buffer only ever grows.
  const size_t wanted = length + ((length % 2) == 0 ? 4 : 5);
  if (wanted > m_buffer.size()) m_buffer.resize(wanted);
  status = MC_Get_Value_To_String(id, tag, static_cast<int>(m_buffer.size()), m_buffer.data());
  for (int n = 1; n < valueNumber && status == MC_NORMAL_COMPLETION; ++n)
    status = MC_Get_Next_Value_To_String(id, tag, static_cast<int>(m_buffer.size()), m_buffer.data());
  return status;
}

bool ParseTags::InsertStringTagFromFloat(int id, unsigned long tag, SOS::Element& element) {
  std::vector<ACE_CString> texts;
  float value = 0;
  MC_STATUS status = MC_Get_Value_To_Float(id, tag, &value);
  while (status == MC_NORMAL_COMPLETION) {
    // "%.8g" with '.' as the decimal separator, whatever the process locale.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    // Eight significant digits hide the noise of a float: 0.1 prints as "0.1", a third as
    // "0.33333334".
    text.precision(8);
    text << value;
    texts.push_back(ACE_CString(text.str().c_str()));
    status = MC_Get_Next_Value_To_Float(id, tag, &value);
  }
  if (texts.empty()) {
    CALPENO_LOG(LM_DEBUG, "ParseTags::InsertStringTagFromFloat: Failed to get value for Tag %08x. Merge Error: %C\n",
                static_cast<unsigned>(tag), MC_Error_Message(status));
    return false;
  }
  SetTexts(element, texts);
  return true;
}

// Packs the values one after another at a fixed width and encodes the whole array: 1000 US values
// take 2000 bytes. The bytes are copied as the toolkit delivers them, with no change of byte order
// here.
bool ParseTags::getValueArrayAsBase64String(int id, unsigned long tag, int count, MC_VR vr, ACE_CString& text) {
  size_t width = 0;
  switch (vr) {
    case MC_VR_SS: case MC_VR_US: width = 2; break;
    case MC_VR_AT: case MC_VR_UL: case MC_VR_SL: case MC_VR_FL: width = 4; break;
    case MC_VR_FD: width = 8; break;
    default:
      // Not reached from getNextValue, whose numeric types all have a width above. A type added
      // there needs one here too.
      throw std::runtime_error("ParseTags::getValueArrayAsBase64String: Unknown VR passed in");
  }
  std::vector<unsigned char> values;
  try {
    values.resize(static_cast<size_t>(count) * width);
  } catch (const std::bad_alloc&) {
    CALPENO_LOG_ID(2864, LM_ERROR,
                   "ParseTags::getValueArrayAsBase64String: Failed to get value for tag %08x, Buffer allocation "
                   "failed.\n",
                   static_cast<unsigned>(tag));
    return false;
  }
  size_t taken = 0;
  // Large enough for the widest type, FD; only the first `width` bytes are copied.
  unsigned char value[8];
  MC_STATUS status = MC_Get_Value(id, tag, sizeof value, value);
  while (status == MC_NORMAL_COMPLETION) {
    // The array was sized from `count`, so a further value would be written past its end.
    if (taken >= static_cast<size_t>(count)) {
      CALPENO_LOG_ID(2865, LM_ERROR,
                     "ParseTags::getValueArrayAsBase64String: Failed to get value for tag %08x, Exceeded buffer "
                     "size.\n",
                     static_cast<unsigned>(tag));
      return false;
    }
    memcpy(values.data() + taken * width, value, width);
    ++taken;
    status = MC_Get_Next_Value(id, tag, sizeof value, value);
  }
  // Only a regular end of the list counts as success; any other status discards the whole array
  // rather than encoding part of it.
  if (status != MC_NO_MORE_VALUES) {
    CALPENO_LOG_ID(2866, LM_ERROR,
                   "ParseTags::getValueArrayAsBase64String: Merge Error getting value for tag %08x, Error = %C\n",
                   static_cast<unsigned>(tag), MC_Error_Message(status));
    return false;
  }
  ConvertBinToXmlString(values.data(), static_cast<unsigned>(values.size()), text);
  return true;
}

// Each value of a sequence is the id of an item, itself a set of attributes that is walked like a
// message. Nested sequences recurse, so stack use grows with the nesting depth. Returns false when
// there are no items.
bool ParseTags::insertSequence(int id, unsigned long tag, SOS::Element& element) {
  SOS::MultiValue& items = element.addMulti();
  int itemId = 0;
  MC_STATUS status = MC_Get_Value_To_Int(id, tag, &itemId);
  while (status == MC_NORMAL_COMPLETION) {
    SOS::MultiElementValue& item = items.addMultiElement();
    unsigned long childTag = 0;
    MC_VR childVr = MC_VR_UN;
    int childValues = 0;
    MC_STATUS walk = MC_Get_First_Attribute(itemId, &childTag, &childVr, &childValues);
    while (walk == MC_NORMAL_COMPLETION) {
      // Eight hex digits and the terminator: tag 0x0008103E becomes "0008103e".
      char key[9];
      snprintf(key, sizeof key, "%08lx", childTag);
      std::unique_ptr<SOS::Element> child(new SOS::Element(ACE_CString(key), -1));
      // A filled child passes to the item, which takes the released pointer; one that was refused
      // is deleted by the unique_ptr.
      if (getNextValue(itemId, childTag, childVr, *child)) item.addElement(child.release());
      walk = MC_Get_Next_Attribute(itemId, &childTag, &childVr, &childValues);
    }
    status = MC_Get_Next_Value_To_Int(id, tag, &itemId);
  }
  return items.size() > 0;
}
