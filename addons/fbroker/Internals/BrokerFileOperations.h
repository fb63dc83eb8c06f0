// The broker's side of the file operations (BrokerProtocol.h, methods 5 to
// 12), done for a sandboxed viewer within the folders ConfinedPath allows.
// Paths elsewhere, and settings outside the allowed keys, answer 5 (access
// denied) and touch nothing. A help file is shown only from one of the
// product's help folders (HelpFolders), named by its absolute path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "addons/fbroker/FBrokerExport.h"

namespace FileBroker {

// One file-operation request as it came (BrokerProtocol.h).
struct FileRequest {
  uint16_t method = 0;
  std::string tag;
  std::string path;   // the path, source, key path or help file
  std::string other;  // the destination or value name
  uint32_t root = 0, type = 0, size = 0;
  std::string data;
  uint64_t owner = 0;
};

// Does what the request asks and answers the whole response: its status,
// then its values (BrokerProtocol.h).
FBROKER_EXPORT std::vector<char> PerformFileRequest(const FileRequest& request);

// Whether a sandboxed viewer may write a setting under this key of the
// current user's settings: the key is one of the allowed keys (the
// multi-string "AllowedSettingKeys" under HKLM\SOFTWARE\Calpeno\FileBroker,
// default "Software\Calpeno") or lies below one, compared without case,
// and none of its parts is empty, "." or "..".
FBROKER_EXPORT bool IsAllowedSettingKey(const std::string& key);

// The product's help folders, the only places a sandboxed viewer may show
// a help file from: the multi-string "HelpFolders" under
// HKLM\SOFTWARE\Calpeno\FileBroker, else "Help" in the machine folder
// (SFileIO::MachineFolder); none when neither can be told.
FBROKER_EXPORT std::vector<std::string> HelpFolders();

}  // namespace FileBroker
