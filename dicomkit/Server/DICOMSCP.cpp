// Reception bodies of the DICOM server.
//
// The toolkit layer receives a C-STORE data set into memory (one larger than
// its memory hold into a file of its own, where the large values then stay);
// storing writes the Part-10 file from it (preamble, meta group, data set
// with the association's private block) under a temporary name beside the
// target, and renames it into place only when the whole file is on disk; the
// folder is flushed before success is told. The first store of a process
// into a folder sweeps the temporaries that receivers killed in the middle
// left there (never one that a living writer holds).
#include "dicomkit/Server/DICOMSCP.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "platform/DurableReplace.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace {

void SweepOnFirstStoreInto(const std::string& folder) {
  static std::mutex lock;
  static auto* swept = new std::set<std::string>;  // never destroyed: stores may run at exit
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!swept->insert(folder).second) return;
  }
  const int removed = Platform::SweepTemporaries(folder);
  if (removed > 0)
    CALPENO_LOG(LM_INFO, "DICOMSCP: removed %d temporary file(s) an interrupted store left in %C\n", removed,
                folder.c_str());
}

struct AssociationElement {
  unsigned char element;
  const char* logName;
};

const char* FlagText(bool value) { return value ? "true" : "false"; }

}  // namespace

int DICOMSCP::GetGroupTwoTagInfo(int messageId, ACE_CString& sopClassUid, ACE_CString& sopInstanceUid,
                                 TRANSFER_SYNTAX& transferSyntax) {
  char text[201];
  MC_STATUS status = MC_Get_Value_To_String(messageId, 0x00080016, 200, text);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG,
                "DICOMSCP::GetGroupTwoTagInfo: Could not get the SOP Class UID from the received message %d. Merge "
                "Error: %C\n",
                messageId, MC_Error_Message(status));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  sopClassUid = text;
  status = MC_Get_Value_To_String(messageId, 0x00080018, 200, text);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG,
                "DICOMSCP::GetGroupTwoTagInfo: Could not get the SOP Instance UID from the received message %d. "
                "Merge Error: %C\n",
                messageId, MC_Error_Message(status));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  sopInstanceUid = text;
  status = MC_Get_Message_Transfer_Syntax(messageId, &transferSyntax);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG,
                "DICOMSCP::GetGroupTwoTagInfo: Could not get the message transfer syntax from the received message "
                "%d. Merge Error: %C\n",
                messageId, MC_Error_Message(status));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  // Uncompressed data are stored as explicit VR little endian (byte order swapped where needed).
  if (transferSyntax >= IMPLICIT_LITTLE_ENDIAN && transferSyntax <= IMPLICIT_BIG_ENDIAN)
    transferSyntax = EXPLICIT_LITTLE_ENDIAN;
  return MC_NORMAL_COMPLETION;
}

void DICOMSCP::AddPrivateBlock(int messageId) {
  CALPENO_LOG(LM_DEBUG, "DICOMSCP::AddPrivateBlock: for MessageID = %d\n", messageId);
  MC_VR vr;
  if (MC_Get_pAttribute_Info(messageId, "CALPENO", 0x0073, 0x01, &vr) == MC_NORMAL_COMPLETION) return;
  const MC_STATUS status = MC_Add_Private_Block(messageId, "CALPENO", 0x0073);
  if (status != MC_NORMAL_COMPLETION)
    CALPENO_LOG(LM_DEBUG, "DICOMSCP::AddPrivateBlock: Unable to add private group CALPENOPRIVATEGROUP. Merge Error: %C\n",
                MC_Error_Message(status));
}

void DICOMSCP::AddOrMarkPrivateStringTag(int messageId, unsigned char element, const char* value,
                                         const char* logName, bool overwrite) {
  CALPENO_LOG(LM_DEBUG,
              "DICOMSCP::AddOrMarkPrivateStringTag: for MessageID = %d, TagName = %C, Value = %C, Overwrite = %C\n",
              messageId, logName, value, FlagText(overwrite));
  MC_VR vr;
  MC_STATUS status;
  if (MC_Get_pAttribute_Info(messageId, "CALPENO", 0x0073, element, &vr) == MC_NORMAL_COMPLETION) {
    status = MC_Set_pValue_Representation(messageId, "CALPENO", 0x0073, element, MC_VR_ST);
    if (status != MC_NORMAL_COMPLETION && status != MC_VR_ALREADY_VALID)
      CALPENO_LOG(LM_DEBUG, "DICOMSCP::AddOrMarkPrivateStringTag: Unable to set VR for %C. Merge Error: %C\n", logName,
                  MC_Error_Message(status));
    if (!overwrite) return;
  } else {
    status = MC_Add_Private_Attribute(messageId, "CALPENO", 0x0073, element, MC_VR_ST);
    if (status != MC_NORMAL_COMPLETION) {
      CALPENO_LOG(LM_DEBUG, "DICOMSCP::AddOrMarkPrivateStringTag: Unable to add private attribute %C. Merge Error: %C\n",
                  logName, MC_Error_Message(status));
      return;
    }
  }
  status = MC_Set_pValue_From_String(messageId, "CALPENO", 0x0073, element, value);
  if (status != MC_NORMAL_COMPLETION)
    CALPENO_LOG(LM_DEBUG, "DICOMSCP::AddOrMarkPrivateStringTag: Unable to set private tag %C. Merge Error: %C\n", logName,
                MC_Error_Message(status));
}

void DICOMSCP::AddAssociationPrivateTags(const MC_Assoc_Info& info, int messageId, bool overwrite) {
  AddPrivateBlock(messageId);
  AddOrMarkPrivateStringTag(messageId, 0x01, info.RemoteHostName, "CALPENO_REMOTE_HOST_NAME_ELEMENT", overwrite);
  AddOrMarkPrivateStringTag(messageId, 0x02, info.RemoteIPAddress, "CALPENO_REMOTE_IP_ADDRESS_ELEMENT", overwrite);
  AddOrMarkPrivateStringTag(messageId, 0x03, info.RemoteApplicationTitle, "CALPENO_REMOTE_AETITLE_ELEMENT", overwrite);
  AddOrMarkPrivateStringTag(messageId, 0x04, info.LocalApplicationTitle, "CALPENO_LOCAL_AETITLE_ELEMENT", true);
}

int DICOMSCP::ReceiveTinyImage(int messageId, const ACE_CString& fileName, const MC_Assoc_Info& associationInfo,
                               bool overwrite) {
  TRANSFER_SYNTAX received = INVALID_TRANSFER_SYNTAX;
  MC_Get_Message_Transfer_Syntax(messageId, &received);
  ACE_CString sopClassUid, sopInstanceUid;
  TRANSFER_SYNTAX syntax = INVALID_TRANSFER_SYNTAX;
  int status = GetGroupTwoTagInfo(messageId, sopClassUid, sopInstanceUid, syntax);
  if (status != MC_NORMAL_COMPLETION) return status;

  // Native pixel data shorter than the image needs are refused, not stored.
  uint64_t pixelLength = 0;
  MC_Get_Pixel_Data_Length(messageId, &pixelLength);
  if (pixelLength > 0) {
    Calpeno::auto_ptr<unsigned char, Calpeno::ArrayDelete<unsigned char>> header;
    int headerLength = 0;
    const uint32_t expected = dicomkit::CreateImageGE(messageId, received, header, headerLength);
    if (expected != 0xFFFFFFFFu && pixelLength < expected) {
      CALPENO_LOG(LM_DEBUG, "DICOMSCP::ReceiveMessage: Not enough data written to output for message %d. Merge Error: %C\n",
                  messageId, MC_Error_Message(MC_CALLBACK_CANNOT_COMPLY));
      return MC_CALLBACK_CANNOT_COMPLY;
    }
  }
  status = dicomkit::addGroupTwoTags(messageId, sopClassUid.c_str(), sopInstanceUid.c_str(), syntax);
  if (status != MC_NORMAL_COMPLETION) return status;
  AddAssociationPrivateTags(associationInfo, messageId, overwrite);
  status = MC_Message_To_File(messageId, fileName.c_str());
  if (status != MC_NORMAL_COMPLETION) return status;
  // The file and its folder are flushed before the caller answers success:
  // a peer told "stored" never loses the image to a power cut.
  SweepOnFirstStoreInto(Platform::FolderOfPath(fileName.c_str()));
  bool opened = false;
  int written = MC_NORMAL_COMPLETION;
  const bool stored = Platform::ReplaceFile(fileName.c_str(), [&](int handle) {
    opened = true;
    written = MC_Write_File(messageId, 0, reinterpret_cast<void*>(static_cast<intptr_t>(handle)), dicomkit::FileCallback);
    return written == MC_NORMAL_COMPLETION;
  });
  if (!opened) {
    CALPENO_LOG(LM_ERROR, "DICOMSCP::ReceiveTinyImage: Unable to open file %C. OS Error: %m\n", fileName.c_str());
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  if (written != MC_NORMAL_COMPLETION) return written;
  if (!stored) {
    CALPENO_LOG(LM_ERROR, "DICOMSCP::ReceiveTinyImage: Unable to store file %C. OS Error: %m\n", fileName.c_str());
    return MC_DISK_WRITE_FAILURE;
  }
  return MC_NORMAL_COMPLETION;
}

int DICOMSCP::ProvidingData(dicomkit::StreamState& state, int, unsigned long, unsigned long dataSize, void* data, int,
                            bool) {
  // The toolkit layer stores received values itself; blocks reach this body
  // only when an output was opened for them.
  if (state.outputHandle < 0) {
    if (state.fileName.empty()) CALPENO_LOG(LM_ERROR, "DICOMSCP::ProvidingData: Filename not specified\n");
    return -1;
  }
  if (!data || dataSize == 0) return 0;
  const uint64_t room = state.expectedPixelLength > state.pixelBytesWritten
                            ? state.expectedPixelLength - state.pixelBytesWritten
                            : 0;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(dataSize, room));
  if (take == 0) return 0;
  if (write(state.outputHandle, data, take) != static_cast<ssize_t>(take)) {
    CALPENO_LOG(LM_ERROR, "DICOMSCP::ProvidingData: Write failed for file %C. OS Error: %m\n", state.fileName.c_str());
    return -1;
  }
  state.pixelBytesWritten += take;
  return 0;
}

int DICOMSCP::ReceiveMessage(dicomkit::StreamState& state, int associationId, int timeoutSeconds,
                             const ACE_CString& fileName, int& messageId, const char*& serviceName,
                             unsigned short& command, bool overwrite) {
  int readCommand = 0;
  const MC_STATUS status = MC_Read_Message(associationId, timeoutSeconds, &messageId, &serviceName, &readCommand);
  command = static_cast<unsigned short>(readCommand);
  if (status != MC_NORMAL_COMPLETION) return status;
  if (readCommand != C_STORE_RQ) return MC_NORMAL_COMPLETION;
  return ReceiveTinyImage(messageId, fileName, state.associationInfo, overwrite);
}

int dicomkit::ReceiveMessage(int associationId, const MC_Assoc_Info& associationInfo, int timeoutSeconds,
                             const ACE_CString& fileName, int& messageId, const char*& serviceName,
                             unsigned short& command, bool overwriteAssociationInfo) {
  StreamState& state = GetStreamState();
  state.state = 1;
  state.fileName = fileName;
  state.outputHandle = -1;
  state.expectedPixelLength = 0;
  state.pixelBytesWritten = 0;
  state.associationInfo = associationInfo;
  return DICOMSCP::ReceiveMessage(state, associationId, timeoutSeconds, fileName, messageId, serviceName, command,
                                  overwriteAssociationInfo);
}
