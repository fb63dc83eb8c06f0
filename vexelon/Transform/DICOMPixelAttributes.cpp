/*
 * Reads numbers and embedded-overlay descriptions out of the study document, building each overlay
 * key from a group offset and an element. A caller can walk the groups with ForEachOverlayGroup
 * and pass each offset to ParseEmbeddedOverlay, which gathers the values in locals and fills the
 * caller's struct only after its checks have passed. Nothing is kept between calls, and a refused
 * overlay comes back as false.
 */
#include "vexelon/Transform/DICOMPixelAttributes.h"

#include <string>
#include <vector>

#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/DICOMTagKeys.h"
#include "vexelon/Transform/Internals/StudyAttributes.h"

namespace DICOMPixelAttributes {

namespace {

// One coordinate of an overlay origin: a signed decimal within 32 bits.
bool ParseOrigin(const ACE_CString& text, int64_t& value) {
  int64_t parsed = 0;
  if (!StudyAttributes::ParseDecimal(text, parsed) || parsed > INT32_MAX) return false;
  value = parsed;
  return true;
}

}  // namespace

ACE_CString OverlayKey(unsigned groupOffset, uint32_t element) {
  // Offset 2 with the type element 0x0040 gives 0x60020040, so the key "60020040".
  return TagKeyString(((0x6000u + groupOffset) << 16) | element);
}

bool ReadUnsigned(const StudyDoc::XmlStudy& study, const ACE_CString& key, uint32_t& value) {
  return StudyAttributes::ReadUnsigned(study, key.c_str(), value);
}

bool ParseEmbeddedOverlay(const StudyDoc::XmlStudy& study, unsigned groupOffset, uint32_t depth,
                          uint32_t bitsStored, int imageRows, int imageColumns, const char* who,
                          EmbeddedBitOverlayData& overlay) {
  const ACE_CString typeKey = OverlayKey(groupOffset, kOverlayType);
  // Leaves without a warning, unlike the missing elements further on: a group with no type, or
  // with one other than "G", is simply not a graphics overlay.
  if (!study.hasSingletonTag(typeKey) || study.getSingletonTagAsString(typeKey) != "G") return false;
  uint32_t rows = 0, columns = 0, bitPosition = 0, bitsAllocated = 0;
  int64_t origin[2] = {0, 0};
  // The order matters: the bit position comes before the bits allocated, so a position of 0 ends
  // the loop before an absent bits-allocated tag could be logged.
  const uint32_t required[] = {kOverlayRows, kOverlayColumns, kOverlayOrigin, kOverlayBitPosition,
                               kOverlayBitsAllocated};
  for (uint32_t element : required) {
    const ACE_CString key = OverlayKey(groupOffset, element);
    if (!study.hasSingletonTag(key)) {
      CALPENO_LOG_ID(0, LM_WARNING, "%s: Missing required tag %s\n", who, key.c_str());
      return false;
    }
    bool parsed = true;
    if (element == kOverlayOrigin) {
      std::vector<ACE_CString> values;
      StudyDoc::XmlStudy::getStringVectorFromTag(study.getSingletonTag(key), values);
      // "row\column" as one text or as two values.
      if (values.size() == 1) {
        const std::string text(values[0].c_str(), values[0].length());
        const std::size_t split = text.find('\\');
        values.clear();
        values.push_back(ACE_CString(text.data(), split == std::string::npos ? text.size() : split));
        if (split != std::string::npos)
          values.push_back(ACE_CString(text.data() + split + 1, text.size() - split - 1));
      }
      // Carried only: an unreadable origin does not drop the overlay.
      if (values.size() < 2 || !ParseOrigin(values[0], origin[0]) ||
          !ParseOrigin(values[1], origin[1]))
        origin[0] = origin[1] = 0;
    } else {
      uint32_t* const into = element == kOverlayRows        ? &rows
                             : element == kOverlayColumns   ? &columns
                             : element == kOverlayBitPosition ? &bitPosition
                                                              : &bitsAllocated;
      parsed = ReadUnsigned(study, key, *into);
    }
    if (!parsed) {
      CALPENO_LOG_ID(0, LM_WARNING, "%s: tag %s is not a number\n", who, key.c_str());
      return false;
    }
    if (element == kOverlayBitPosition && bitPosition == 0) return false;
  }
  // With depth 16 and 12 bits stored, positions 12 to 15 count as embedded. When the bits
  // allocated are 16 as well, the position is not consulted here and only the range check below
  // limits it.
  const bool embedded = bitsAllocated == depth || (bitsStored <= bitPosition && bitPosition < depth);
  if (!embedded) return false;
  // The image sizes are signed, so they are compared in 64 bits; as unsigned values a negative
  // size would pass for a huge one.
  if (rows < 1 || rows > 65535 || columns < 1 || columns > 65535 || bitPosition >= 16 ||
      static_cast<int64_t>(rows) > imageRows || static_cast<int64_t>(columns) > imageColumns) {
    CALPENO_LOG_ID(0, LM_WARNING, "%s: overlay %04x of %u x %u at bit %u cannot be embedded\n", who,
                   0x6000u + groupOffset, rows, columns, bitPosition);
    return false;
  }
  overlay.rows = static_cast<int32_t>(rows);
  overlay.columns = static_cast<int32_t>(columns);
  overlay.originRow = static_cast<int32_t>(origin[0]);
  overlay.originColumn = static_cast<int32_t>(origin[1]);
  overlay.bitPosition = static_cast<int32_t>(bitPosition);
  return true;
}

void ForEachOverlayGroup(const StudyDoc::XmlStudy& study, const std::function<bool(unsigned)>& visit) {
  int misses = 0;
  for (unsigned g = 0; g <= 0xFE; g += 2) {
    if (!study.hasSingletonTag(OverlayKey(g, kOverlayType))) {
      // With types in groups 0 and 8 both are visited, as 2, 4 and 6 make three misses; with 0 and
      // 10, the fourth miss at 8 ends the walk before 10.
      if (++misses == 4) return;
      continue;
    }
    misses = 0;
    if (!visit(g)) return;
  }
}

}  // namespace DICOMPixelAttributes
