// The calls between the file broker's clients and the broker program, over
// the local-call layer (socket "fbroker" in the user's runtime folder).
// Payloads are in the local calls' payload form (basekit/Base/PayloadCodec.h:
// integers little-endian at their width with no padding, a string as u32
// length and bytes, a bool as one byte); every response begins with a
// signed 32-bit status (an HRESULT: 0 when the broker did the work). A
// request with bytes past its values, or a string over kMaxString, is
// malformed.
//
//   1 Hello      caller tag (string), language (u32)          -> status
//   2 FileDlg    p1 (i32), p2, p3, p5 (strings), p4 (u32),
//                owner (u64)                                   -> status, has result (bool),
//                                                                  result (string), answer (i32)
//   3 SaveImgDlg p1, p2, p4, p5 (strings), p3 (i32), owner,
//                module (u64), p8 (i32), p10, p11 (u32)        -> status, has result, result,
//                                                                  p10, p11 (u32), answer (i32)
//   4 PrintSel   owner (u64), p2 (i32), p3 (string), p5 (u32)  -> status, has result, result,
//                                                                  p6 (u32)
//
// The file operations all begin with the caller tag (string) and answer the
// status and the operation's result (i32, a system error code):
//   5 CreateDir             path
//   6 MoveFile              source, destination
//   7 ReCreateFile          path
//   8 DeleteDirRecursively  path
//   9 IsDestinationWritable path                               (result 0: writable)
//  10 RegistrySetValue      root (u32), key, name (strings), type, size (u32),
//                           data (string of size bytes)
//  11 GetIEVersion          -                                   -> status, major, minor,
//                                                                  build (u32), known (bool)
//  12 DisplayHelpFile       path, owner (u64)
//
// The disc export (DiscHost.h) all begin with the caller tag; the answer is
// the status, then what the method gives back:
//  20 CDRegister  21 CDUnregister  22 CDCancel  23 CDStop     -
//  24 CDValidateDrive           -                            -> error (i32)
//  25 CDStartBurn               text (string), flag (u32)
//  26 CDSetDrive                drive (string)               -> error
//  27 CDGetDriveAvailSpace      -                            -> space (u64), error
//  28 CDGetEventData            event (i32)                  -> three values (u32)
//  29 CDIsValid                 -                            -> flag (u32)
//  30 CDGetDrive                -                            -> drive (string), error
//  31 CDStartGetDriveAvailSpace 32 CDStartValidateDrive      -
//  33 CDStartErase              flag (u32)
// The broker signals an event to the connection that registered:
//  40 CDEvent                   event (i32)                  -> (empty)
#pragma once


#include <cstdint>
#include <string>
#include <vector>

#include "basekit/Base/PayloadCodec.h"
#include "platform/LocalCall.h"

namespace FileBroker {
namespace Protocol {

constexpr const char* kSocketName = "fbroker";
constexpr uint16_t kHello = 1;
constexpr uint16_t kFileDlg = 2;
constexpr uint16_t kSaveImgDlg = 3;
constexpr uint16_t kPrintSel = 4;
constexpr uint16_t kCreateDir = 5;
constexpr uint16_t kMoveFile = 6;
constexpr uint16_t kReCreateFile = 7;
constexpr uint16_t kDeleteDirRecursively = 8;
constexpr uint16_t kIsDestinationWritable = 9;
constexpr uint16_t kRegistrySetValue = 10;
constexpr uint16_t kGetIEVersion = 11;
constexpr uint16_t kDisplayHelpFile = 12;
constexpr uint16_t kCDRegister = 20;
constexpr uint16_t kCDUnregister = 21;
constexpr uint16_t kCDCancel = 22;
constexpr uint16_t kCDStop = 23;
constexpr uint16_t kCDValidateDrive = 24;
constexpr uint16_t kCDStartBurn = 25;
constexpr uint16_t kCDSetDrive = 26;
constexpr uint16_t kCDGetDriveAvailSpace = 27;
constexpr uint16_t kCDGetEventData = 28;
constexpr uint16_t kCDIsValid = 29;
constexpr uint16_t kCDGetDrive = 30;
constexpr uint16_t kCDStartGetDriveAvailSpace = 31;
constexpr uint16_t kCDStartValidateDrive = 32;
constexpr uint16_t kCDStartErase = 33;
constexpr uint16_t kCDEvent = 40;

// The settings hive and value type of RegistrySetValue: the current user's,
// a 32-bit number of 4 bytes.
constexpr uint32_t kCurrentUserHive = 0x80000001u;
constexpr uint32_t kDWordType = 4;

// Hello is answered at once; a dialog waits for the user, so its bound is
// long: a broker that ends closes the connection, which fails the call at
// once.
constexpr int kHelloTimeoutMs = 10 * 1000;
constexpr int kDialogTimeoutMs = 60 * 60 * 1000;
// A disc-writer call or an event handed over.
constexpr int kDiscTimeoutMs = 60 * 1000;
// A file operation: a deep folder tree or a copy takes a while.
constexpr int kFileTimeoutMs = 5 * 60 * 1000;
// The longest string either side accepts.
constexpr uint32_t kMaxString = 64 * 1024;
inline Calpeno::Payload::Limits Limits() {
  Calpeno::Payload::Limits limits;
  limits.maxText = kMaxString;
  return limits;
}

// Sends the caller tag and the arguments; false when no answer came (no
// connection, time-out, or the broker's end).
template <class... Arguments>
bool CallWithTag(Platform::LocalCallConnection* broker, uint16_t method, const std::string& tag, int timeoutMs,
                 std::vector<char>& response, const Arguments&... arguments) {
  return broker && broker->Call(method, Calpeno::Payload::EncodePayload(tag, arguments...), response, timeoutMs);
}

// The answer's values after its status: false when the status is not 0, or
// the answer does not hold exactly these values.
template <class... Values>
bool ReadAnswer(const std::vector<char>& response, Values&... values) {
  Calpeno::Payload::PayloadReader in(response, Limits());
  int32_t status = -1;
  return in.Get(status) && status == 0 && in.Get(values...) && in.Whole();
}

}  // namespace Protocol
}  // namespace FileBroker
