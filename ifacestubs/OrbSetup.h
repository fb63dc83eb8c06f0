// Starting an ORB the way every client and server of the system's interfaces
// needs it.
//
// omniORB refuses a GIOP message above its giopMaxMsgSize (2 MiB unless set):
// a DICOM file sent with storeDICOM or a component read in one piece is far
// larger, and the sender sees MARSHAL while the receiver drops the
// connection. Both ends therefore start their ORB through initOrb(), which
// sets the limit from the DWORD setting MaxMessageBytes under
// HKLM\SOFTWARE\Calpeno\Corba (MaxMessageBytes() when it is missing or 0:
// 1 GiB). The limit is also what keeps a hostile peer from making the ORB
// buffer a message of any size: a request or reply that claims more is
// refused with MARSHAL before its body is read. A request header may claim
// at most 1 MiB more than it has read (contexts, key, operation name), so a
// short fragment that announces millions of contexts is refused with a GIOP
// MessageError instead of making the ORB allocate for them.
//
// The caller's own options come first and win over the system's (a caller may
// still pass giopMaxMsgSize itself); so do -ORB arguments in argv, which
// omniORB reads after the option table. Thread-safe as CORBA::ORB_init is.
#pragma once

#include <omniORB4/CORBA.h>

#include <cstdint>

#include "ifacestubs/IfaceStubsExport.h"

namespace IfaceStubs {

IFACESTUBS_EXPORT extern const char* const CorbaSettingsKey;       // HKLM\SOFTWARE\Calpeno\Corba
IFACESTUBS_EXPORT extern const char* const MaxMessageBytesSetting;  // DWORD: largest GIOP message, bytes

constexpr uint32_t DefaultMaxMessageBytes = 1024u * 1024u * 1024u;
// Below this omniORB cannot carry its own requests (8 KiB buffers).
constexpr uint32_t SmallestMaxMessageBytes = 64u * 1024u;

// The limit in force for ORBs started from now on: the setting, raised to
// SmallestMaxMessageBytes, or DefaultMaxMessageBytes when unset or 0.
IFACESTUBS_EXPORT uint32_t MaxMessageBytes();

// CORBA::ORB_init(argc, argv, "omniORB4", options + the system's options).
// options: a table of name/value pairs ended by {nullptr, nullptr}, or null.
IFACESTUBS_EXPORT CORBA::ORB_ptr initOrb(int& argc, char** argv, const char* const options[][2] = nullptr);

}  // namespace IfaceStubs
