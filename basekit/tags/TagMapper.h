// TagMapper: the process-wide DICOM data dictionary, mapping a tag (group in
// the high 16 bits, element in the low 16) to its description and value
// representation. The built-in table is the public DICOM dictionary of the
// groups the system keeps, worded with the dictionary's keywords, plus the
// system's private elements of groups 0007 and 0073.
#pragma once

#include <ace/Hash_Map_Manager_T.h>
#include <ace/SString.h>
#include <ace/Thread_Mutex.h>

#include <cstdint>
#include <utility>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT TagMapper {
 public:
  // Value representations; the value is the position in this list.
  enum eDCMType {
    UN = 0, AE, AS, CS, DA, DS, DT, IS, LO, LT, PN, SH, ST,
    TM, UT, UI, SS, US, AT, SL, UL, FL, FD, OB, OW, SQ
  };
  typedef std::pair<ACE_CString, eDCMType> Entry;
  typedef ACE_Hash_Map_Manager_Ex<uint32_t, Entry, ACE_Hash<uint32_t>, ACE_Equal_To<uint32_t>,
                                  ACE_Thread_Mutex>
      TagMap;

  // The dictionary, built on the first call; null when it cannot be built.
  static TagMapper* Instance();

  // Null for a tag not in the dictionary.
  const char* FindDescription(uint32_t tag) const;
  // The tag as the text "gggg,eeee" (hexadecimal); null when it does not read.
  const char* FindDescription(const char* text) const;
  // UN (0) for a tag not in the dictionary.
  eDCMType FindVR(uint32_t tag) const;
  // The VR's two characters as they stand in an explicit-VR stream read as a
  // little-endian number (first character in the low byte): AS = 0x5341;
  // 0 outside 0-25.
  static uint16_t DCMType2VR(int type);

  const TagMap& GetTags() const { return map_; }

  // Development tool: adds the entries of a DICOM toolkit's message
  // dictionary text file and writes the whole dictionary as source of the
  // built-in table. Does nothing when the file cannot be opened.
  void WriteTagsToFile();
  void WriteTagsToFile(const char* messageFile, const char* outputFile);

  ~TagMapper();
  TagMapper(const TagMapper&) = delete;
  TagMapper& operator=(const TagMapper&) = delete;

  // The built-in table: triples of texts (hexadecimal tag, description,
  // decimal eDCMType), ended by a triple whose first text is null.
  static const char* m_GETable[];

 private:
  TagMapper();

  mutable TagMap map_;
};
