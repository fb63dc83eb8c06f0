// The receiving side's message bodies: reading one message of an association
// and storing a received C-STORE as a Part-10 file stamped with the
// association's private block (group 0073, creator "CALPENO").
#pragma once

#include <ace/SString.h>

#include <functional>

#include "dicomkit/dicomkit.h"

namespace DICOMSCP {

// Body of dicomkit::ReceiveMessage; `state` is the calling thread's stream state.
DICOMKIT_EXPORT int ReceiveMessage(dicomkit::StreamState& state, int associationId, int timeoutSeconds, const ACE_CString& fileName,
                   int& messageId, const char*& serviceName, unsigned short& command, bool overwrite);

// Reads one message through `read` (the toolkit's read, during which the
// pixel-data call-back may open the output and write the pixel data) and
// stores a C-STORE into `fileName`: the streamed file completed, or the
// message written whole when its pixel data never reached the call-back.
DICOMKIT_EXPORT int StoreAsRead(dicomkit::StreamState& state, const ACE_CString& fileName, bool overwrite,
                                const std::function<int(int& messageId, int& command)>& read, int& messageId,
                                int& command);

// Body of the pixel-data callback for received pixel bytes: the first block
// opens the output (the temporary of StoreAsRead) with the meta group, the
// attributes before the pixel data and the element header; each block's
// bytes follow, at most the element's length. 0 success, -1 failure.
DICOMKIT_EXPORT int ProvidingData(dicomkit::StreamState& state, int messageId, unsigned long tag, unsigned long dataSize,
                  void* data, int isFirst, bool overwrite);

// Whether a received C-STORE's command names the object its data set holds:
// its Affected SOP Class and Instance UIDs, (0000,0002) and (0000,1000)
// (which MC_Get_Value_To_String reads on a received message, as the command
// held them), equal the data set's (0008,0016) and (0008,0018), each whole:
// every value, every byte. A store handler answers a mismatch with
// 0xA900 ("data set does not match SOP class") and stores nothing, as
// DCMTK's storescp does. The mismatch is logged.
DICOMKIT_EXPORT bool CommandMatchesDataSet(int messageId);

DICOMKIT_EXPORT int GetGroupTwoTagInfo(int messageId, ACE_CString& sopClassUid, ACE_CString& sopInstanceUid,
                       TRANSFER_SYNTAX& transferSyntax);
DICOMKIT_EXPORT void AddPrivateBlock(int messageId);
DICOMKIT_EXPORT void AddOrMarkPrivateStringTag(int messageId, unsigned char element, const char* value, const char* logName,
                               bool overwrite);
DICOMKIT_EXPORT void AddAssociationPrivateTags(const MC_Assoc_Info& associationInfo, int messageId, bool overwrite);
// Stores a received C-STORE into `fileName`: written whole, or, for a
// message the association handler read for an application with the
// pixel-data call-back, with its pixel data through the call-back (the file
// the whole write gives).
DICOMKIT_EXPORT int ReceiveTinyImage(int messageId, const ACE_CString& fileName, const MC_Assoc_Info& associationInfo,
                     bool overwrite);

}  // namespace DICOMSCP
