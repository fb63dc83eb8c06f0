// The xml library's side of the DOM module: the module is loaded once, by the
// first document to be created, from the folder this library was loaded
// from (the dynamic linker's own record of where it found the library, so
// neither the search path nor the current folder can put another module in
// its place). When the module or its entry point is missing, the cause is
// logged once and every later document operation fails with it.
#include "xml/MSXml/Internals/DomModule.h"

#include <cstring>

#include "platform/CodePage.h"
#include "platform/Log.h"
#include "platform/Modules.h"
#include "xml/MSXml/DomError.h"

using XmlException::DomError;

namespace {

// Any function of this library: the module is looked for beside it.
void ThisLibrary() {}

[[noreturn]] void RaiseDomError(int32_t hresult, const char* description) {
  throw DomError(hresult, description ? ACE_CString(description) : ACE_CString());
}

struct LoadedModule {
  XmlDomEngine* engine = nullptr;
  std::string error;  // why there is no engine

  LoadedModule() {
    std::string path;
    decltype(&XmlDomOpen) open = nullptr;
    if (Platform::LoadModuleEntries(reinterpret_cast<const void*>(&ThisLibrary), XMLDOM_MODULE,
                                    {{"XmlDomOpen", open}}, path, error)) {
      engine = open(&RaiseDomError);
      return;
    }
    error = "cannot load the XML document module " + (path.empty() ? std::string(XMLDOM_MODULE) : path) + ": " +
            error;
    CALPENO_LOG(LM_ERROR, "%C\n", error.c_str());
  }
};

}  // namespace

XmlDomEngine& DomModule() {
  static const LoadedModule module;
  if (module.engine == nullptr) throw DomError(DomError::Fail, ACE_CString(module.error.c_str()));
  return *module.engine;
}

namespace XmlDom {

std::string ToDom(const char* text) {
  if (!text) return std::string();
  return Platform::AnsiToUtf8(text, std::strlen(text));
}

ACE_CString FromDom(const std::string& text) {
  const std::string narrow = Platform::Utf8ToAnsi(text.data(), text.size());
  return ACE_CString(narrow.data(), narrow.size());
}

}  // namespace XmlDom
