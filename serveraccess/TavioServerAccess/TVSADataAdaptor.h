// Conversions between the server-access contract's values (UTF-8 texts, byte
// strings, arrays, COM enumerations and records) and the study framework's.
// Texts are UTF-8 on the contract's side and Latin-1 narrow text on the
// framework's; a character outside Latin-1 becomes '?'. Byte strings pass
// as they stand. A COM enumeration outside its members is refused with
// std::invalid_argument, which a method's boundary turns into its failure.
// Stateless; any thread.
#pragma once

#include <ace/SString.h>

#include <memory>
#include <string>
#include <vector>

#include "serveraccess/TavioServerAccess/TavioServerAccessExport.h"
#include "serveraccess/objbridge/ServerAccessInterfaces.h"
#include "soloframe/Framework/Configuration.h"
#include "soloframe/Framework/ImageRecords.h"
#include "soloframe/Framework/Request.h"
#include "soloframe/Transport/ImageUIDToHostPair.h"
#include "soloframe/Transport/StudyFileTypes.h"

class TAVIOSERVERACCESS_EXPORT TVSADataAdaptor {
 public:
  using SAREQUEST = TavioServerAccessLib::SAREQUEST;
  using PIXELINTERFACEATTRIB = TavioServerAccessLib::PIXELINTERFACEATTRIB;
  using IMAGEUID2HOSTIP = TavioServerAccessLib::IMAGEUID2HOSTIP;
  using MOVEPARAMS = TavioServerAccessLib::MOVEPARAMS;
  using MOVEPARAMSEX = TavioServerAccessLib::MOVEPARAMSEX;
  using MLUTINFO = TavioServerAccessLib::MLUTINFO;
  using IMAGEENTITY = TavioServerAccessLib::IMAGEENTITY;
  using VariantArray = TavioServerAccessLib::VariantArray;

  static ACE_CString FromCOM(const std::string& text);
  static std::string ToCOM(const ACE_CString& text);

  static RequestPriority FromCOM(TavioServerAccessLib::eRequestPriority priority);
  static Configuration::LocationConfiguration::HostLocation FromCOM(TavioServerAccessLib::eHostLocation location);
  static StudyFileTypes::StudyInformation FromCOM(TavioServerAccessLib::eStudyInfoIndex index);

  // A new coefficient request of the region, level and image key; no
  // partition requests yet.
  static std::unique_ptr<Request> FromCOM(const SAREQUEST& request);
  static PixelInterfaceParams FromCOM(const PIXELINTERFACEATTRIB& attributes);
  // Element i of vaImageUID is held by the server of element i of vaHostIP:
  // "<host>" or "<host>|<study path>". An image UID may come more than once
  // (several servers); elements without a partner, or null, are skipped.
  static ImageUIDToHostPair FromCOM(const IMAGEUID2HOSTIP& hosts);
  // MOVEPARAMSEX carries its image UIDs as one byte string: it becomes the
  // one element of the list.
  static MoveImageParams FromCOM(const MOVEPARAMS& params);
  static MoveImageParams FromCOM(const MOVEPARAMSEX& params);

  static MLUTINFO ToCOM(const MLUTInversionInfo& info);
  static IMAGEENTITY ToCOM(const ImageEntity& entity);
  static VariantArray STDToCOMVector(const std::vector<ACE_CString>& texts);
};
