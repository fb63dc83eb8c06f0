// The xml library's side of the parser module: the module is loaded once, by
// the first caller that needs the parser, from the folder this library was
// loaded from. That folder is the dynamic linker's own record of where it
// found the library (its origin), so neither the search path nor the
// current folder can put another module in its place. When the module or
// one of its entry points is missing, the cause is logged once and every
// later use of the parser fails with it.
#include "xml/Parsers/Internals/ParserModule.h"

#include <atomic>
#include <new>

#include "platform/Log.h"
#include "platform/Modules.h"
#include "xml/Base/XmlException.h"

namespace {

// Any function of this library: the module is looked for beside it.
void ThisLibrary() {}

std::atomic<bool> moduleLoaded{false};

struct LoadedModule {
  XmlParserModule entries;
  std::string error;  // why the entry points are missing

  LoadedModule() {
    std::string path;
    if (Platform::LoadModuleEntries(reinterpret_cast<const void*>(&ThisLibrary), XMLPARSERS_MODULE,
                                    {{"XmlParsersStart", entries.start},
                                     {"XmlParsersStop", entries.stop},
                                     {"XmlParsersNewEngine", entries.newEngine},
                                     {"XmlParsersNewStreamSource", entries.newStreamSource},
                                     {"XmlParsersProblemPlace", entries.problemPlace},
                                     {"XmlParsersThrowParseException", entries.throwParseException},
                                     {"XmlParsersClassify", entries.classify}},
                                    path, error)) {
      moduleLoaded.store(true, std::memory_order_release);
      return;
    }
    error = "cannot load the XML parser module " + (path.empty() ? std::string(XMLPARSERS_MODULE) : path) + ": " +
            error;
    CALPENO_LOG(LM_ERROR, "%C\n", error.c_str());
  }
};

const LoadedModule& Module() {
  static const LoadedModule module;
  return module;
}

}  // namespace

const XmlParserModule& ParserModule() {
  const LoadedModule& module = Module();
  if (module.entries.classify == nullptr) throw XmlException::SystemError(ACE_CString(module.error.c_str()));
  return module.entries;
}

const XMLCh* ParserFailureMessage() {
  const XMLCh* message = nullptr;
  if (moduleLoaded.load(std::memory_order_acquire)) {
    switch (Module().entries.classify(std::current_exception(), message)) {
      case XmlParserExceptionKind::Parser:
        return message;
      case XmlParserExceptionKind::OutOfMemory:
        throw std::bad_alloc();
      case XmlParserExceptionKind::Other:
        break;
    }
  }
  throw;
}
