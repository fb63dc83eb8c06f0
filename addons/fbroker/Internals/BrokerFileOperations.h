// The broker's side of the file operations (BrokerProtocol.h, methods 5 to
// 12), done for a sandboxed viewer within the folders ConfinedPath allows.
// Paths elsewhere, and settings outside the allowed keys, answer 5 (access
// denied) and touch nothing.
#pragma once

#include <ace/CDR_Stream.h>

#include <cstdint>

#include "addons/fbroker/FBrokerExport.h"

namespace FileBroker {

// Reads the request of `method` from `in` and writes the whole response to
// `out`; false (nothing written) for another method or a malformed request.
FBROKER_EXPORT bool ServeFileOperation(uint16_t method, ACE_InputCDR& in, ACE_OutputCDR& out);

// Whether a sandboxed viewer may write a setting under this key of the
// current user's settings: the key is one of the allowed keys (the
// multi-string "AllowedSettingKeys" under HKLM\SOFTWARE\Calpeno\FileBroker,
// default "Software\Calpeno") or lies below one, compared without case,
// and none of its parts is empty, "." or "..".
FBROKER_EXPORT bool IsAllowedSettingKey(const std::string& key);

}  // namespace FileBroker
