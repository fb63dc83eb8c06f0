// DICOM::DicomHandler: what a host does with one received message, and
// DICOM::DicomHandlerFactory: the process-wide registry that maps the
// toolkit's service name of a message ("STANDARD_ECHO", "STANDARD_CT", ...)
// to a prototype handler and hands out fresh copies of it.
//
// The host registers one prototype per service before it serves associations.
// The registry owns its prototypes; registerHandler and create may be called
// from any thread (both run under the registry's mutex, clone() included, so
// clone() must not call back into the factory).
#pragma once

#include <ace/SString.h>

#include "basekit/Base/SmartPtr.h"
#include "dicomkit/DicomkitExport.h"
#include "dicomkit/Toolkit/McToolkit.h"

namespace DICOM {

class DICOMKIT_EXPORT DicomHandler {
 public:
  typedef Calpeno::auto_ptr<DicomHandler, Calpeno::BasicDelete<DicomHandler>> Ptr;

  DicomHandler() = default;
  DicomHandler(const DicomHandler&) = default;
  DicomHandler& operator=(const DicomHandler&) = default;
  virtual ~DicomHandler() = default;

  // Processes one received message; from here on the handler owns it (frees
  // it, sends any response). 1: not finished, call again later with the same
  // message; anything else: done.
  virtual int handle(int associationId, int messageId) = 0;
  // The toolkit's association record; the library itself never calls it.
  virtual void setAssociationInfo(MC_Assoc_Info& info) { (void)info; }
  // A new handler of the same kind and configuration.
  virtual Ptr clone() const = 0;
  // The handler's name in the server's log.
  virtual const ACE_CString& name() const = 0;
};

class DICOMKIT_EXPORT DicomHandlerFactory {
 public:
  // Takes the prototype; false (and the offered prototype destroyed) when the
  // service name is registered already.
  static bool registerHandler(const ACE_CString& serviceName, DicomHandler::Ptr prototype);
  // A clone of the prototype of `serviceName`; empty when none is registered.
  static DicomHandler::Ptr create(const ACE_CString& serviceName);
};

}  // namespace DICOM
