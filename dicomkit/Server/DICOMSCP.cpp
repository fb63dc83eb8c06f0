// Reception bodies of the DICOM server.
#include "dicomkit/Server/DICOMSCP.h"

int DICOMSCP::ProvidingData(dicomkit::StreamState&, int, unsigned long, unsigned long, void*, int, bool) {
  return -1;
}

int dicomkit::ReceiveMessage(int, const MC_Assoc_Info&, int, const ACE_CString&, int&, const char*&,
                             unsigned short&, bool) {
  return MC_CALLBACK_CANNOT_COMPLY;
}
