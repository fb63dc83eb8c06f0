/*
 * Fills and empties the attributes; the tag is formatted from constants, so it is the same for
 * each instance, and Clear restores a new object's values.
 */
#include "addons/fbroker/FileBrkSecurityAttributes.h"

#include <cstdint>
#include <cstdio>

namespace {

// The fixed value the caller tag is written from.
constexpr uint32_t kTagData1 = 0x6d2f0c41;
constexpr uint16_t kTagData2 = 0x8e3a;
constexpr uint16_t kTagData3 = 0x4b7d;
constexpr uint8_t kTagData4[8] = {0x9c, 0x15, 0x2a, 0x70, 0xe4, 0x3b, 0xd8, 0x61};

std::string CallerTag() {
  // 38 characters and the terminating zero.
  char text[39];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}", kTagData1, kTagData2,
                kTagData3, kTagData4[0], kTagData4[1], kTagData4[2], kTagData4[3], kTagData4[4], kTagData4[5],
                kTagData4[6], kTagData4[7]);
  return text;
}

}  // namespace

void FileBrkSecurityAttributes::Make() {
  callerId = CallerTag();
  userFolderMode = 0700;
  userFileMode = 0600;
  // The leading 2 is set-group-id: on Linux, entries made inside inherit the folder's group.
  machineFolderMode = 02770;
  ready = true;
}

void FileBrkSecurityAttributes::Clear() {
  callerId.clear();
  userFolderMode = 0;
  userFileMode = 0;
  machineFolderMode = 0;
  ready = false;
}
