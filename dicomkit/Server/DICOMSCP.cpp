// Reception bodies of the DICOM server.
//
// The toolkit layer receives a C-STORE data set into memory (one larger than
// its memory hold into a file of its own, where the large values then stay)
// and parses it whole once its last PDV is in. Storing writes the Part-10
// file (preamble, meta group, data set with the association's private block)
// under a temporary name beside the target, and renames it into place only
// when the whole file is on disk; the folder is flushed before success is
// told. For an application with the pixel-data call-back, the layer then
// hands the pixel value over in blocks and the file is written in parts as
// they come: meta group, the attributes before the pixel data, the element
// header, the pixel bytes, the attributes after; the same file the message
// written whole gives. The first store of a process into a folder sweeps the
// temporaries that receivers killed in the middle left there (never one that
// a living writer holds).
#include "dicomkit/Server/DICOMSCP.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dicomkit/Toolkit/Internals/DataSetReception.h"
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

bool DICOMSCP::CommandMatchesDataSet(int messageId) {
  const struct {
    unsigned long command, dataSet;
    const char* names;
  } pairs[] = {{0x00000002UL, 0x00080016UL, "(0000,0002) and (0008,0016)"},
               {0x00001000UL, 0x00080018UL, "(0000,1000) and (0008,0018)"}};
  for (const auto& pair : pairs) {
    // The values compared where the message holds them (a peer's may be
    // megabytes long).
    const char *named = nullptr, *held = nullptr;
    size_t namedLength = 0, heldLength = 0;
    const bool commandHas = Toolkit::ValueBytes(messageId, pair.command, &named, &namedLength);
    const bool dataSetHas = Toolkit::ValueBytes(messageId, pair.dataSet, &held, &heldLength);
    if (commandHas == dataSetHas && namedLength == heldLength && (namedLength == 0 || memcmp(named, held, namedLength) == 0))
      continue;
    // The line shows a UID's length of each (64 bytes) and says how long
    // the value was.
    const auto shown = [](const char* value, size_t length) {
      const size_t kShown = 64;
      return length <= kShown ? std::string(value ? value : "", length)
                              : std::string(value, kShown) + "... (" + std::to_string(length) + " bytes)";
    };
    CALPENO_LOG(LM_WARNING, "DICOMSCP::CommandMatchesDataSet: message %d: the command names %C, the data set holds %C (%C)\n",
                messageId, shown(named, namedLength).c_str(), shown(held, heldLength).c_str(), pair.names);
    return false;
  }
  return true;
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

namespace {

// The thread's stream state made ready for the receive of one message into `fileName`.
dicomkit::StreamState& ReadyForReceive(const ACE_CString& fileName, const MC_Assoc_Info& associationInfo) {
  dicomkit::StreamState& state = dicomkit::GetStreamState();
  state.state = 1;
  state.fileName = fileName;
  state.outputHandle = -1;
  state.temporaryHandle = -1;
  state.expectedPixelLength = 0;
  state.declaredPixelLength = 0;
  state.pixelBytesWritten = 0;
  state.associationInfo = associationInfo;
  return state;
}

// The message written whole into `fileName`.
int WriteWholeMessage(int messageId, const ACE_CString& fileName, const MC_Assoc_Info& associationInfo,
                      bool overwrite);

}  // namespace

int DICOMSCP::ReceiveTinyImage(int messageId, const ACE_CString& fileName, const MC_Assoc_Info& associationInfo,
                               bool overwrite) {
  // A message the handler classes read for an application with the
  // pixel-data call-back: its pixel data go through the call-back now, into
  // the file being stored, as the facade's receive hands them over.
  if (Toolkit::PixelHandOverPending(messageId)) {
    dicomkit::StreamState& state = ReadyForReceive(fileName, associationInfo);
    int id = messageId;
    int command = C_STORE_RQ;
    return StoreAsRead(
        state, fileName, overwrite,
        [](int& read, int&) { return static_cast<int>(Toolkit::HandDeferredPixelData(read)); }, id, command);
  }
  return WriteWholeMessage(messageId, fileName, associationInfo, overwrite);
}

namespace {

// Whether the values the store reads to know an image's size (Rows,
// Columns, Bits Allocated, Samples per Pixel, Number of Frames) can be read
// without loading more than their tags hold: a peer's Rows of 1 GiB, left
// in the spill file, would be loaded whole by the read.
bool ImageValuesReadable(int messageId) {
  static const unsigned long kRead[] = {0x00280010UL, 0x00280011UL, 0x00280100UL, 0x00280002UL, 0x00280008UL};
  for (const unsigned long tag : kRead) {
    if (!Toolkit::ValueTooLongToRead(messageId, tag)) continue;
    char name[32];
    snprintf(name, sizeof name, "(%04X,%04X)", static_cast<unsigned>(tag >> 16) & 0xFFFFu,
             static_cast<unsigned>(tag & 0xFFFFu));
    CALPENO_LOG(LM_WARNING, "DICOMSCP::ReceiveMessage: message %d refused: its %C is longer than the tag holds\n",
                messageId, name);
    return false;
  }
  return true;
}

int WriteWholeMessage(int messageId, const ACE_CString& fileName, const MC_Assoc_Info& associationInfo,
                      bool overwrite) {
  TRANSFER_SYNTAX received = INVALID_TRANSFER_SYNTAX;
  MC_Get_Message_Transfer_Syntax(messageId, &received);
  ACE_CString sopClassUid, sopInstanceUid;
  TRANSFER_SYNTAX syntax = INVALID_TRANSFER_SYNTAX;
  int status = DICOMSCP::GetGroupTwoTagInfo(messageId, sopClassUid, sopInstanceUid, syntax);
  if (status != MC_NORMAL_COMPLETION) return status;
  if (!ImageValuesReadable(messageId)) return MC_CALLBACK_CANNOT_COMPLY;

  // Native pixel data shorter than the image needs are refused, not stored;
  // an empty value too (a sender whose pixel source failed at once).
  uint64_t pixelLength = 0;
  MC_Get_Pixel_Data_Length(messageId, &pixelLength);
  MC_VR pixelVR = MC_VR_OB;
  if (MC_Get_Attribute_Info(messageId, 0x7FE00010UL, &pixelVR, nullptr) == MC_NORMAL_COMPLETION) {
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
  DICOMSCP::AddAssociationPrivateTags(associationInfo, messageId, overwrite);
  status = MC_Message_To_File(messageId, fileName.c_str());
  if (status != MC_NORMAL_COMPLETION) return status;
  // The file and its folder are flushed before the caller answers success:
  // a peer told "stored" never loses the image to a power cut.
  SweepOnFirstStoreInto(Platform::FolderOfPath(fileName.c_str()));
  bool opened = false;
  int written = MC_NORMAL_COMPLETION;
  const bool stored = Platform::ReplaceFile(fileName.c_str(), [&](int handle) {
    opened = true;
    // A value left in a spill file goes from there into the file in the kernel.
    written = Toolkit::WriteFile(messageId, reinterpret_cast<void*>(static_cast<intptr_t>(handle)),
                                 dicomkit::FileCallback, handle);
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

}  // namespace

namespace {

// Frees a file object made for the meta group alone.
struct FileObject {
  int id = -1;
  ~FileObject() {
    if (id < 0) return;
    const MC_STATUS status = MC_Free_File(&id);
    if (status != MC_NORMAL_COMPLETION) CALPENO_LOG(LM_ERROR, "Merge library error: %C.\n", MC_Error_Message(status));
  }
};

void* HandleInfo(int handle) { return reinterpret_cast<void*>(static_cast<intptr_t>(handle)); }

// The streamed file's end: the attributes after the pixel data, then the
// verdict on the pixel bytes written.
int FinishStreamedFile(dicomkit::StreamState& state, int messageId, int readStatus) {
  // A block the output could not take, or a read that failed after the
  // output was opened, leaves the pixel data short: nothing is stored.
  if (readStatus != MC_NORMAL_COMPLETION) return readStatus;
  ACE_CString sopClassUid, sopInstanceUid;
  TRANSFER_SYNTAX syntax = INVALID_TRANSFER_SYNTAX;
  int status = DICOMSCP::GetGroupTwoTagInfo(messageId, sopClassUid, sopInstanceUid, syntax);
  if (status != MC_NORMAL_COMPLETION) return status;
  status = MC_Message_To_Stream(messageId, 0x7FE00011UL, 0xFFFFFFFFUL, syntax, HandleInfo(state.outputHandle),
                                dicomkit::StreamCallback);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG, "DICOMSCP::ReceiveMessage: Unable to stream message %d. Merge Error: %C\n", messageId,
                MC_Error_Message(static_cast<MC_STATUS>(status)));
    return status;
  }
  const bool whole = state.declaredPixelLength == 0xFFFFFFFFu || state.pixelBytesWritten == state.declaredPixelLength;
  // Native pixel data shorter than the image needs (none at all too) are
  // refused, as when the message is written whole.
  const bool imageShort = state.expectedPixelLength != 0 && state.expectedPixelLength != 0xFFFFFFFFu &&
                          state.pixelBytesWritten < state.expectedPixelLength;
  if (!whole || imageShort) {
    CALPENO_LOG(LM_DEBUG, "DICOMSCP::ReceiveMessage: Not enough data written to output for message %d. Merge Error: %C\n",
                messageId, MC_Error_Message(MC_CALLBACK_CANNOT_COMPLY));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  return MC_NORMAL_COMPLETION;
}

// Opens the streamed output: meta group, the attributes before the pixel
// data, the pixel element's header. False when it could not be written.
bool OpenStreamedFile(dicomkit::StreamState& state, int messageId, bool overwrite) {
  const char* fileName = state.fileName.c_str();
  if (state.fileName.empty()) {
    CALPENO_LOG(LM_ERROR, "DICOMSCP::ProvidingData: Filename not specified\n");
    return false;
  }
  FileObject file;
  MC_STATUS status = MC_Create_Empty_File(&file.id, fileName);
  if (status != MC_NORMAL_COMPLETION) {
    file.id = -1;
    CALPENO_LOG(LM_DEBUG, "DICOMSCP::ProvidingData: Unable to create file object for %C. Merge Error: %C\n", fileName,
                MC_Error_Message(status));
    return false;
  }
  // The output is the temporary that replaces the target once the file is
  // whole (a reader never finds half a file at its name).
  const int handle = state.temporaryHandle;
  if (handle < 0) {
    errno = EBADF;
    CALPENO_LOG(LM_ERROR, "DICOMSCP::ProvidingData: Unable to open file %C. OS Error: %m\n", fileName);
    return false;
  }
  ACE_CString sopClassUid, sopInstanceUid;
  TRANSFER_SYNTAX syntax = INVALID_TRANSFER_SYNTAX;
  if (DICOMSCP::GetGroupTwoTagInfo(messageId, sopClassUid, sopInstanceUid, syntax) != MC_NORMAL_COMPLETION) return false;
  if (!ImageValuesReadable(messageId)) return false;
  if (dicomkit::addGroupTwoTags(file.id, sopClassUid.c_str(), sopInstanceUid.c_str(), syntax) != MC_NORMAL_COMPLETION)
    return false;
  DICOMSCP::AddAssociationPrivateTags(state.associationInfo, messageId, overwrite);
  status = MC_Write_File(file.id, 0, HandleInfo(handle), dicomkit::FileCallback);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCP::ProvidingData: Unable to write to file %C. Merge Error: %C\n", fileName,
                MC_Error_Message(status));
    return false;
  }
  status = MC_Message_To_Stream(messageId, 0x00040000UL, 0x7FE0000FUL, syntax, HandleInfo(handle),
                                dicomkit::StreamCallback);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG, "DICOMSCP::ProvidingData: Unable to stream message %d. Merge Error: %C\n", messageId,
                MC_Error_Message(status));
    return false;
  }
  // The image's length (what short native data are refused against); the
  // header carries the received element's VR and length, so that the file is
  // the one the whole message would give.
  Calpeno::auto_ptr<unsigned char, Calpeno::ArrayDelete<unsigned char>> imageHeader;
  int imageHeaderLength = 0;
  state.expectedPixelLength = dicomkit::CreateImageGE(messageId, syntax, imageHeader, imageHeaderLength);
  MC_VR vr = MC_VR_OB;
  uint64_t length = 0;
  if (MC_Get_Attribute_Info(messageId, 0x7FE00010UL, &vr, nullptr) != MC_NORMAL_COMPLETION ||
      MC_Get_Pixel_Data_Length(messageId, &length) != MC_NORMAL_COMPLETION || (vr != MC_VR_OB && vr != MC_VR_OW))
    return false;
  const bool encapsulated = syntax < IMPLICIT_LITTLE_ENDIAN || syntax > IMPLICIT_BIG_ENDIAN;
  state.declaredPixelLength = encapsulated ? 0xFFFFFFFFu : length;
  if (state.declaredPixelLength > 0xFFFFFFFFu) return false;
  const uint32_t declared = static_cast<uint32_t>(state.declaredPixelLength);
  const unsigned char header[12] = {0xE0, 0x7F, 0x10, 0x00, 'O', static_cast<unsigned char>(vr == MC_VR_OW ? 'W' : 'B'),
                                    0, 0, static_cast<unsigned char>(declared), static_cast<unsigned char>(declared >> 8),
                                    static_cast<unsigned char>(declared >> 16),
                                    static_cast<unsigned char>(declared >> 24)};
  if (!Platform::WriteAll(handle, header, sizeof header)) {
    CALPENO_LOG(LM_ERROR, "DICOMSCP::ProvidingData: Could not write pixel tag to file %C. OS Error: %m\n", fileName);
    return false;
  }
  state.pixelBytesWritten = 0;
  state.outputHandle = handle;
  return true;
}

}  // namespace

int DICOMSCP::ProvidingData(dicomkit::StreamState& state, int messageId, unsigned long, unsigned long dataSize,
                            void* data, int, bool overwrite) {
  if (state.outputHandle < 0 && !OpenStreamedFile(state, messageId, overwrite)) return -1;
  if (!data || dataSize == 0) return 0;
  // Bytes beyond the element's length are dropped.
  const uint64_t room = state.declaredPixelLength > state.pixelBytesWritten
                            ? state.declaredPixelLength - state.pixelBytesWritten
                            : 0;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(dataSize, room));
  if (take == 0) return 0;
  if (!Platform::WriteAll(state.outputHandle, data, take)) {
    CALPENO_LOG(LM_ERROR, "DICOMSCP::ProvidingData: Write failed for file %C. OS Error: %m\n", state.fileName.c_str());
    return -1;
  }
  state.pixelBytesWritten += take;
  return 0;
}

int DICOMSCP::StoreAsRead(dicomkit::StreamState& state, const ACE_CString& fileName, bool overwrite,
                          const std::function<int(int& messageId, int& command)>& read, int& messageId,
                          int& command) {
  int readStatus = MC_NORMAL_COMPLETION;
  int streamed = MC_NORMAL_COMPLETION;
  bool ran = false;
  bool opened = false;
  // The message is read with a temporary beside the target at hand: when
  // its pixel data come through the call-back, the file is written there as
  // they arrive and replaces the target once it is whole and flushed; else
  // the temporary goes and the message is stored whole below.
  auto readInto = [&](int handle) {
    ran = true;
    state.temporaryHandle = handle;
    readStatus = read(messageId, command);
    state.temporaryHandle = -1;
    opened = state.outputHandle >= 0;
    if (!opened) return false;
    streamed = FinishStreamedFile(state, messageId, readStatus);
    state.outputHandle = -1;
    return streamed == MC_NORMAL_COMPLETION;
  };
  bool stored = false;
  if (!fileName.empty()) {
    SweepOnFirstStoreInto(Platform::FolderOfPath(fileName.c_str()));
    stored = Platform::ReplaceFile(fileName.c_str(), readInto);
  }
  if (!ran) readInto(-1);
  if (opened) {
    if (streamed == MC_NORMAL_COMPLETION && !stored) {
      CALPENO_LOG(LM_ERROR, "DICOMSCP::ReceiveMessage: Unable to store file %C. OS Error: %m\n", fileName.c_str());
      return MC_DISK_WRITE_FAILURE;
    }
    return streamed;
  }
  if (readStatus != MC_NORMAL_COMPLETION) return readStatus;
  if (command != C_STORE_RQ) return MC_NORMAL_COMPLETION;
  return WriteWholeMessage(messageId, fileName, state.associationInfo, overwrite);
}

int DICOMSCP::ReceiveMessage(dicomkit::StreamState& state, int associationId, int timeoutSeconds,
                             const ACE_CString& fileName, int& messageId, const char*& serviceName,
                             unsigned short& command, bool overwrite) {
  // Nothing is made for the message while the read waits for it: a
  // C-STORE's pixel data wait for the store below, whatever the
  // application's call-back, and the file's temporary is made then, once
  // the data set has arrived.
  int readCommand = 0;
  MC_STATUS read;
  {
    Toolkit::DeferredPixelHandOver deferred(Toolkit::DeferredPixelHandOver::kEveryCallback);
    read = MC_Read_Message(associationId, timeoutSeconds, &messageId, &serviceName, &readCommand);
  }
  command = static_cast<unsigned short>(readCommand);
  if (read != MC_NORMAL_COMPLETION) return read;
  if (readCommand != C_STORE_RQ) return MC_NORMAL_COMPLETION;
  if (Toolkit::PixelHandOverPending(messageId)) {
    int id = messageId;
    int storeCommand = readCommand;
    return StoreAsRead(
        state, fileName, overwrite,
        [](int& pending, int&) { return static_cast<int>(Toolkit::HandDeferredPixelData(pending)); }, id,
        storeCommand);
  }
  return WriteWholeMessage(messageId, fileName, state.associationInfo, overwrite);
}

int dicomkit::ReceiveMessage(int associationId, const MC_Assoc_Info& associationInfo, int timeoutSeconds,
                             const ACE_CString& fileName, int& messageId, const char*& serviceName,
                             unsigned short& command, bool overwriteAssociationInfo) {
  StreamState& state = ReadyForReceive(fileName, associationInfo);
  return DICOMSCP::ReceiveMessage(state, associationId, timeoutSeconds, fileName, messageId, serviceName, command,
                                  overwriteAssociationInfo);
}
