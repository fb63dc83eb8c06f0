// Reads the package service's manifest and upgrade-rule documents into the
// objects of SignedManifest.h.
//
// Documents are parsed by the `xml` library's documents from local files or
// from memory, never from the network: a location is a file path (a URL is
// refused), the parser runs without network access, loads no DTD and
// substitutes no entity. An
// entity reference in an element's text or an attribute's value reads as
// nothing, so a document cannot make the reader fetch or grow anything.
//
// Elements are matched by local name (case-sensitive) and elements of other
// names are skipped; attributes by name without namespace unless the format
// says otherwise, their values trimmed of surrounding white space. Texts are
// UTF-8 as the document gives them.
//
// Failures are HRESULTs (the table below). A failed read hands out no
// manifest; upgrade rules read before a failure stay in the caller's list.
// The functions keep no state: any thread may call them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "installer/InstallerExport.h"
#include "installer/TolvaneProductManager/SignedManifest.h"
#include "platform/Com.h"

namespace ManifestResult {
using Platform::HRESULT;
constexpr HRESULT kOk = Platform::S_OK;
constexpr HRESULT kFail = Platform::E_FAIL;                                 // a required part missing or wrong
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);     // the root has no child list
constexpr HRESULT kNoRootElement = static_cast<HRESULT>(0x80290207u);
constexpr HRESULT kParseFailed = static_cast<HRESULT>(0x80430013u);         // not well-formed, unreadable, too long
}  // namespace ManifestResult

// The longest document read, file or text.
constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;

// Reads the manifest in the file at `location`. The output is emptied first
// and holds a manifest only when the answer is S_OK.
TAVIOINSTALLER_EXPORT Platform::HRESULT ReadSignedManifest(const std::string& location,
                                                           std::unique_ptr<CPMSignedManifest>& manifest);
// The same from a document in memory.
TAVIOINSTALLER_EXPORT Platform::HRESULT ReadSignedManifestFromText(const std::string& text,
                                                                   std::unique_ptr<CPMSignedManifest>& manifest);
// Appends one rule per "upgrade" child of the root, in document order.
TAVIOINSTALLER_EXPORT Platform::HRESULT ReadUpgradeRules(const std::string& text, std::vector<UpgradeRule>& rules);
