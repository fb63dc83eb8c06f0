// Network functions of the foundation: this machine's names and addresses,
// comparing and resolving host names, and connecting a network share.
//
// Addresses are dotted IPv4 texts; adapter addresses six bytes written
// "XX-XX-XX-XX-XX-XX". Nothing throws; failures answer -1 (or the input text
// for GetHostNameFromIp) and leave outputs untouched.
#pragma once

#include <ace/SString.h>

#include <vector>

#include "basekit/BasekitExport.h"

namespace Calpeno {

// A network share to connect. The password is handed to the mount helper
// through a private credentials file and never appears in a log or on a
// command line.
struct BASEKIT_EXPORT RemoteMountInfo {
  ACE_CString localName;   // the folder to mount on
  ACE_CString remoteName;  // "\\server\share" (either separator)
  ACE_CString userName;    // "user" or "DOMAIN\user"
  ACE_CString password;
};

// When not empty, replaces this machine's name in GetHostName (and so in every
// study URL built here). Set it once, before other threads ask for names.
BASEKIT_EXPORT void setVirtualHostName(const ACE_CString& name);

// The virtual host name when set, else this machine's name (fully qualified:
// the canonical name the name service gives for it), lower-cased. 0 or -1.
BASEKIT_EXPORT int GetHostName(ACE_CString& out, bool fullyQualified);
// The first IPv4 address this machine's name resolves to, a loopback answer
// replaced by an adapter's address (Platform::HostIPv4Address). 0 or -1.
BASEKIT_EXPORT int GetLocalIPAddress(ACE_CString& out);
// Every IPv4 address of this machine's interfaces, appended. 0 or -1.
BASEKIT_EXPORT int GetLocalIPAddresses(std::vector<ACE_CString>& out);
// The six-byte hardware address of every adapter (loopback excluded), in
// interface order, appended. -1 when there is none or they cannot be read.
BASEKIT_EXPORT int GetMacAddresses(std::vector<ACE_CString>& out);
// Whether the text parses as an IPv4 address the classic way (dotted, with
// the short and octal/hex forms); "255.255.255.255" answers false.
BASEKIT_EXPORT bool IsIpAddress(const char* text);
BASEKIT_EXPORT ACE_CString FullyQualifiedToBasic(const ACE_CString& name);
BASEKIT_EXPORT bool HostNamesEquivalent(const ACE_CString& a, const ACE_CString& b, bool compareFullNames);
// The host name of an address; "127.0.0.1" gives GetHostName(fully
// qualified); an address without a name gives the text itself.
BASEKIT_EXPORT ACE_CString GetHostNameFromIp(const ACE_CString& dotted);

// Mounts the share on the local folder with the CIFS mount helper (mount.cifs,
// which needs the privilege to mount). Probes the server first, a bounded
// number of rounds. 0 when mounted or when the folder already is a mount
// point; -1 with errno (EINVAL for bad arguments, ENOENT when the helper is
// not installed, EHOSTUNREACH when the server does not answer, EIO when the
// helper fails).
BASEKIT_EXPORT int Mount(const RemoteMountInfo& info);

}  // namespace Calpeno
