// The sending side of the DICOM library: associations, probes and sending.
#include "dicomkit/DICOMSCU.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "dicomkit/Study/SCUStreamEditor.h"
#include "platform/DurableReplace.h"
#include "platform/FileAccess.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace {

const char* const kCreator = "CALPENO";
const unsigned short kPrivateGroup = 0x0073;
const unsigned char kCommandElement = 0x05;
const unsigned char kOriginalSyntaxElement = 0x06;
const unsigned long kPatientsName = 0x00100010UL;
const unsigned long kStatus = 0x00000900UL;
const unsigned long kSopClassUid = 0x00080016UL;
const unsigned long kSopInstanceUid = 0x00080018UL;
const unsigned long kAffectedSopInstanceUid = 0x00001000UL;
const unsigned long kRequestedSopInstanceUid = 0x00001001UL;
const unsigned long kTransferSyntaxUid = 0x00020010UL;
const unsigned long kPixelData = 0x7FE00010UL;
const int kResponseSeconds = 30;

std::atomic<int> g_workListSeconds{kResponseSeconds};

bool Uncompressed(int syntax) { return syntax >= IMPLICIT_LITTLE_ENDIAN && syntax <= EXPLICIT_BIG_ENDIAN; }

bool Pending(int status) { return status == 0xFF00 || status == 0xFF01; }

// The response's status; false when it has none.
bool ResponseStatus(int responseId, int& status) {
  return MC_Get_Value_To_Int(responseId, kStatus, &status) == MC_NORMAL_COMPLETION;
}

// The syntax the object was stored in, from the private element the study
// file writes; failures are logged under the caller's name.
MC_STATUS ReadOriginalSyntax(int messageId, const char* caller, TRANSFER_SYNTAX& original) {
  char uid[256] = {};
  MC_STATUS status =
      MC_Get_pValue_To_String(messageId, kCreator, kPrivateGroup, kOriginalSyntaxElement, sizeof uid, uid);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING,
                "DICOMSCU::%C: Failed to get Original Transfer Syntax value from string "
                "(private command field). Merge Error: %C\n",
                caller, MC_Error_Message(status));
    return status;
  }
  status = MC_Get_Enum_From_Transfer_Syntax(uid, &original);
  if (status != MC_NORMAL_COMPLETION)
    CALPENO_LOG(LM_ERROR, "DICOMSCU::%C: Merge library error: %C\n", caller, MC_Error_Message(status));
  return status;
}

}  // namespace

const char* const DICOMSCU::kMemoryStreamName = "SendingDicomFromMemory";

int DICOMSCU::OpenAssociation(int applicationId, const char* host, int port, const char* remoteAE,
                              const char* serviceListName, int& associationId, int retries, int retrySeconds) {
  return OpenAssociation(applicationId, host, port, remoteAE, serviceListName, {}, associationId, retries,
                         retrySeconds);
}

int DICOMSCU::OpenAssociation(int applicationId, const char* host, int port, const char* remoteAE,
                              const char* serviceListName, const std::vector<std::string>& sopClasses,
                              int& associationId, int retries, int retrySeconds) {
  std::vector<const char*> classes;
  for (const std::string& sopClass : sopClasses) classes.push_back(sopClass.c_str());
  classes.push_back(nullptr);
  int peerPort = port;
  MC_STATUS status = MC_Open_Association_For_Classes(applicationId, &associationId, remoteAE, &peerPort, host,
                                                     serviceListName, classes.data());
  if (status == MC_INVALID_SERVICE_LIST_NAME) {
    // No attempt can succeed: the list is the host's to define.
    CALPENO_LOG(LM_ERROR,
                "DICOMSCU::OpenAssociation: No service list named %C; the host defines it with "
                "dicomkit::InitSOPServiceList\n",
                serviceListName ? serviceListName : "");
    return -1;
  }
  for (int attempt = 0; status != MC_NORMAL_COMPLETION && attempt < retries; ++attempt) {
    CALPENO_LOG(LM_ERROR,
                "DICOMSCU::OpenAssociation: Attempt %d. Unable to Open Association with %C:%d Remote AETitle %C : "
                "%C. Will Retry in %d seconds\n",
                attempt, host ? host : "", port, remoteAE ? remoteAE : "", MC_Error_Message(status), retrySeconds);
    if (retrySeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(retrySeconds));
    peerPort = port;
    status = MC_Open_Association_For_Classes(applicationId, &associationId, remoteAE, &peerPort, host,
                                             serviceListName, classes.data());
  }
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG, "DICOMSCU::OpenAssociation: Could not open Association to remote SCP %C!\n",
                remoteAE ? remoteAE : "");
    return -1;
  }
  CALPENO_LOG(LM_DEBUG, "DICOMSCU::OpenAssociation: Opened Association (%d) to remote SCP %C\n", associationId,
              remoteAE);
  return 0;
}

int DICOMSCU::CloseAssociation(int associationId) {
  int id = associationId;
  if (MC_Close_Association(&id) == MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG, "DICOMSCU::CloseAssociation: Association (%d) closed successfully with remote SCP\n",
                associationId);
    return 0;
  }
  CALPENO_LOG(LM_ERROR, "DICOMSCU::CloseAssociation: Close Association (%d) with remote SCP failed\n", associationId);
  id = associationId;
  MC_Abort_Association(&id);
  return -1;
}

int DICOMSCU::PingDicomServer(int associationId) {
  DICOM::MessageClose request;
  if (MC_Open_Message(&request.Id(), "STANDARD_ECHO", C_ECHO_RQ) != MC_NORMAL_COMPLETION) {
    request.Id() = -1;
    return -1;
  }
  if (MC_Send_Request_Message(associationId, request.Id()) != MC_NORMAL_COMPLETION) return -1;
  DICOM::MessageClose response;
  const char* service = nullptr;
  int command = 0;
  if (MC_Read_Message(associationId, kResponseSeconds, &response.Id(), &service, &command) != MC_NORMAL_COMPLETION) {
    // No answer read whole: what the peer sends next is out of step, so the
    // association is given up at once rather than at its close.
    response.Id() = -1;
    int id = associationId;
    MC_Abort_Association(&id);
    return -1;
  }
  return command == C_ECHO_RSP ? 0 : -1;
}

void DICOMSCU::SetWorkListTimeout(int seconds) { g_workListSeconds = seconds > 0 ? seconds : kResponseSeconds; }

int DICOMSCU::GetWorkListTimeout() { return g_workListSeconds.load(); }

namespace {

// Sends the work-list C-FIND the ping asks with; false when it could not.
bool SendWorkListFind(int associationId) {
  DICOM::MessageClose request;
  MC_STATUS status = MC_Open_Message(&request.Id(), "MODALITY_WORKLIST_FIND", C_FIND_RQ);
  if (status != MC_NORMAL_COMPLETION) {
    request.Id() = -1;
    CALPENO_LOG(LM_ERROR, "DICOMSCU::PingModalityWorkList: Unable to Open Message for C_FIND_RQ. Merge Error: %C\n",
                MC_Error_Message(status));
    return false;
  }
  status = MC_Set_Value_From_String(request.Id(), kPatientsName, "CALPENO");
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_ERROR,
                "DICOMSCU::PingModalityWorkList: Unable to set the Patients Name in the C-FIND message. Merge "
                "Error: %C\n",
                MC_Error_Message(status));
    return false;
  }
  status = MC_Send_Request_Message(associationId, request.Id());
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_ERROR, "DICOMSCU::PingModalityWorkList: Unable to send C_FIND_RQ. Merge Error: %C\n",
                MC_Error_Message(status));
    return false;
  }
  return true;
}

// Reads the first response and its status; `refused` when its data set was
// refused (read whole). False when the ping fails here (an unreadable
// response aborts the association).
bool ReadFirstWorkListResponse(int associationId, int seconds, int& responseStatus, bool& refused) {
  DICOM::MessageClose response;
  const char* service = nullptr;
  int command = 0;
  MC_STATUS status = MC_Read_Message(associationId, seconds, &response.Id(), &service, &command);
  if (status == MC_INVALID_MESSAGE_RECEIVED) {
    // A response whose data set was refused, read whole: the association
    // is in step, and the search is cancelled and read to its end below.
    response.Id() = -1;
    refused = true;
    CALPENO_LOG(LM_ERROR, "DICOMSCU::PingModalityWorkList: Response refused. Merge Error: %C\n",
                MC_Error_Message(status));
  } else if (status != MC_NORMAL_COMPLETION) {
    response.Id() = -1;
    CALPENO_LOG(LM_ERROR, "DICOMSCU::PingModalityWorkList: Unable to read response message. Merge Error: %C\n",
                MC_Error_Message(status));
    CALPENO_LOG(LM_ERROR, "DICOMSCU::PingModalityWorkList: association %d aborted\n", associationId);
    int id = associationId;
    MC_Abort_Association(&id);
    return false;
  }
  if (!refused) status = MC_Get_Value_To_Int(response.Id(), kStatus, &responseStatus);
  if (!refused && status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_ERROR, "DICOMSCU::PingModalityWorkList: Error checking the response status. Merge Error: %C\n",
                MC_Error_Message(status));
    return false;
  }
  return true;
}

// The search goes on: it is cancelled and its responses read to the final
// one, so that none is left for the association's next request. Refused
// responses on the way count as pending ones.
int DrainCancelledFind(int associationId, std::chrono::steady_clock::time_point deadline, bool refused) {
  MC_Send_Cancel_Request(associationId);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    DICOM::MessageClose response;
    const char* service = nullptr;
    int command = 0;
    int status = 0;
    const MC_STATUS read = left.count() > 0 ? MC_Read_Message(associationId, static_cast<int>(left.count()),
                                                               &response.Id(), &service, &command)
                                            : MC_TIMEOUT;
    if (read == MC_INVALID_MESSAGE_RECEIVED) {
      response.Id() = -1;
      continue;
    }
    if (read != MC_NORMAL_COMPLETION || !ResponseStatus(response.Id(), status)) {
      if (read != MC_NORMAL_COMPLETION) response.Id() = -1;
      CALPENO_LOG(LM_ERROR,
                  "DICOMSCU::PingModalityWorkList: No final response to the cancelled C-FIND; association %d "
                  "aborted. Merge Error: %C\n",
                  associationId, MC_Error_Message(read));
      int id = associationId;
      MC_Abort_Association(&id);
      return -1;
    }
    if (!Pending(status)) return refused ? -1 : 0;
  }
}

}  // namespace

int DICOMSCU::PingModalityWorkList(int associationId) {
  const int seconds = g_workListSeconds.load();
  if (!SendWorkListFind(associationId)) return -1;
  // One wait for the whole exchange: the first response, and any the
  // search still sends after a cancel.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int responseStatus = 0;
  bool refused = false;
  if (!ReadFirstWorkListResponse(associationId, seconds, responseStatus, refused)) return -1;
  if (!refused && responseStatus != 0 && !Pending(responseStatus)) {
    CALPENO_LOG(LM_DEBUG,
                "DICOMSCU::PingModalityWorkList:: The C-FIND request on Modality Worklist Service failed.\n");
    return -1;
  }
  if (!refused && responseStatus == 0) return 0;
  return DrainCancelledFind(associationId, deadline, refused);
}

void DICOMSCU::getServiceList(int transferSyntax, std::string& name) {
  if (Uncompressed(transferSyntax)) {
    name = "defaultServiceList";
    return;
  }
  char uid[1024] = {};
  const MC_STATUS status = MC_Get_Transfer_Syntax_From_Enum(static_cast<TRANSFER_SYNTAX>(transferSyntax), uid,
                                                            sizeof uid);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_ERROR, "DICOMSCU::getServiceList: Could not convert syntax enum to string. Merge Error: %C\n",
                MC_Error_Message(status));
    // No list carries this name: opening the association fails plainly.
    name = "Dovrell_";
    return;
  }
  name = std::string("Dovrell_") + uid;
}

namespace {

// The syntax a file names in (0002,0010): explicit VR little endian, after a
// warning, when it names none; a name the toolkit does not know is refused.
// Logged under the caller's name.
MC_STATUS ReadFileSyntax(int fileId, const char* caller, TRANSFER_SYNTAX& syntax) {
  char uid[256] = {};
  syntax = EXPLICIT_LITTLE_ENDIAN;
  MC_STATUS status = MC_Get_Value_To_String(fileId, kTransferSyntaxUid, sizeof uid, uid);
  if (status != MC_NORMAL_COMPLETION || uid[0] == '\0') {
    CALPENO_LOG(LM_WARNING,
                "DICOMSCU::%C: Could not find tag 0x00020010 in the dicom file. Using default transfer syntax to "
                "send DICOM\n",
                caller);
    return MC_NORMAL_COMPLETION;
  }
  status = MC_Get_Enum_From_Transfer_Syntax(uid, &syntax);
  if (status != MC_NORMAL_COMPLETION)
    CALPENO_LOG(LM_WARNING, "DICOMSCU::%C: Unable to get transfer syntax. Merge Error: %C\n", caller,
                MC_Error_Message(status));
  return status;
}

// The last stage of building a message: its syntax, the file made a message,
// an empty pixel-data element to be filled from the mapping (addPixelData),
// the editor's changes.
int ConstructDicomMessage2(int fileId, SCUStreamEditor* editor, bool addPixelData, int& transferSyntax) {
  TRANSFER_SYNTAX syntax = EXPLICIT_LITTLE_ENDIAN;
  MC_STATUS status = ReadFileSyntax(fileId, "ConstructDicomMessage2", syntax);
  if (status != MC_NORMAL_COMPLETION) return status;
  status = MC_File_To_Message(fileId);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING,
                "DICOMSCU::ConstructDicomMessage2: Unable to convert file obj to a message obj. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  if (addPixelData) {
    // Empty: its value is asked for through the pixel-data call-back when sent.
    status = MC_Add_Standard_Attribute(fileId, kPixelData);
    if (status == MC_NORMAL_COMPLETION)
      status = MC_Register_Message_Callback(fileId, kPixelData, nullptr, dicomkit::PixelDataCallback);
    if (status != MC_NORMAL_COMPLETION) {
      CALPENO_LOG(LM_WARNING, "DICOMSCU::ConstructDicomMessage2: Unable to add pixel data attribute. Merge Error: %C\n",
                  MC_Error_Message(status));
      return status;
    }
  }
  if (editor) {
    editor->Edit(fileId);
    CALPENO_LOG(LM_DEBUG, "DICOMSCU::ConstructDicomMessage2: DICOM Data modified\n");
  }
  status = MC_Set_Message_Transfer_Syntax(fileId, syntax);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::ConstructDicomMessage2: Unable to set transfer syntax. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  transferSyntax = syntax;
  return MC_NORMAL_COMPLETION;
}

}  // namespace

int DICOMSCU::ConstructDicomMessage(const char* name, int applicationId, int associationId, const void* buffer,
                                    size_t length, SCUStreamEditor* editor, DICOM::MessageClose& message,
                                    int& transferSyntax) {
  if (!name) return MC_NULL_POINTER_PARM;
  CALPENO_LOG(LM_DEBUG, "DICOMSCU::ConstructDicomMessage: Constructing Dicom for file %C. Association = %d\n", name,
              associationId);
  int fileId = -1;
  MC_STATUS status = MC_Create_Empty_File(&fileId, name);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::ConstructDicomMessage. Failed to create file. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  message.Id() = fileId;
  status = buffer || length ? MC_Open_File_From_Buffer(applicationId, fileId, buffer, length)
                            : MC_Open_File(applicationId, fileId);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::ConstructDicomMessage: Failed to open file %C up to pixel data. Merge Error: %C\n",
                name, MC_Error_Message(status));
    return status;
  }
  return ConstructDicomMessage2(fileId, editor, false, transferSyntax);
}

// ---- sending a Part-10 file read in windows ----

namespace {

// The window this thread sends with.
thread_local uint64_t t_window = 0;

// The window memory a thread keeps between sends, up to kKeptWindow bytes.
const size_t kKeptWindow = size_t{8} << 20;
thread_local std::unique_ptr<uint8_t[]> t_keptWindow;
thread_local size_t t_keptCapacity = 0;

// The file as it was when it was opened, for the toolkit's reads of it, with
// the window held when it is the file's first: the toolkit takes the bytes
// it holds from there, so a file no longer than a window is read once.
MC_HeldFile HeldFile(const DicomFileWindows& mapping) {
  MC_HeldFile held;
  held.fd = mapping.fd.get();
  held.length = mapping.size;
  held.modified = mapping.modified;
  held.changed = mapping.changed;
  if (mapping.window.Holds() && mapping.heldOffset == 0) {
    held.start = mapping.window.Data();
    held.startLength = mapping.window.Length();
  }
  return held;
}

// True while the file is as it was when it was opened: same length, same
// modification and inode change times, or where the times moved, the same
// bytes where it was read (errno ESTALE otherwise; see MC_Held_File_Unchanged).
// The values the toolkit reads from the file when they are sent are checked
// the same way.
bool FileUnchanged(const DicomFileWindows& mapping) { return MC_Held_File_Unchanged(HeldFile(mapping)); }

// Reads `length` bytes at `offset` of the file in place of the window held
// now; a file cut shorter than the window fails (EIO), and so does one
// changed since it was opened (ESTALE), checked after the read so that the
// bytes handed over are the ones the file had.
bool ReadWindow(DicomFileWindows& mapping, uint64_t offset, uint64_t length) {
  mapping.window.Clear();
  if (length == 0) {
    errno = EINVAL;
    return false;
  }
  if (!mapping.window.Read(mapping.fd.get(), offset, static_cast<size_t>(length))) return false;
  if (MC_Held_File_Read(HeldFile(mapping), offset, mapping.window.Data(), mapping.window.Length())) return true;
  mapping.window.Clear();
  return false;
}

// The length of the pixel element's header: 12 bytes for explicit VR OB and
// OW, 8 in implicit VR.
uint64_t PixelHeaderLength(int fileId) {
  TRANSFER_SYNTAX syntax = EXPLICIT_LITTLE_ENDIAN;
  MC_Get_Message_Transfer_Syntax(fileId, &syntax);
  return syntax == IMPLICIT_LITTLE_ENDIAN || syntax == IMPLICIT_BIG_ENDIAN ? 8 : 12;
}

}  // namespace

DicomFileWindow::~DicomFileWindow() {
  if (bytes_ && capacity_ <= kKeptWindow && capacity_ > t_keptCapacity) {
    t_keptWindow = std::move(bytes_);
    t_keptCapacity = capacity_;
  }
}

bool DicomFileWindow::Read(int fd, uint64_t offset, size_t length) {
  length_ = 0;
  if (length == 0) {
    errno = EINVAL;
    return false;
  }
  if (capacity_ < length) {
    if (!bytes_ && t_keptWindow && t_keptCapacity >= length) {
      bytes_ = std::move(t_keptWindow);
      capacity_ = t_keptCapacity;
      t_keptCapacity = 0;
    } else {
      bytes_.reset(new uint8_t[length]);  // not cleared: read into at once
      capacity_ = length;
    }
  }
  if (!Platform::ReadAt(fd, bytes_.get(), length, offset)) return false;
  length_ = length;
  return true;
}

void DICOMSCU::SetWindowForThisThread(uint64_t bytes) { t_window = bytes; }

bool DICOMSCU::mapDicomFile(const char* file, DicomFileWindows& mapping, uint64_t& size) {
  mapping.window.Clear();
  if (mapping.fd.get() >= 0) MC_Held_File_Closed(HeldFile(mapping));  // the file opened before
  mapping.fd = Platform::FileDescriptor(Platform::OpenFile(file, Platform::OpenMode::ReadOnly));
  Platform::FileChangeMarks marks;
  if (mapping.fd.get() < 0 || !Platform::FileLengthAndModified(mapping.fd.get(), marks)) {
    CALPENO_LOG(LM_ERROR, "DICOMSCU::mapDicomFile: Could not get file size of %C\n", file);
    return false;
  }
  size = marks.length;
  mapping.size = size;
  mapping.modified = marks.modified;
  mapping.changed = marks.changed;
  mapping.heldOffset = 0;
  mapping.windowSize = t_window ? t_window : kReadWindow;
  mapping.nextOffset = std::min(size, mapping.windowSize);
  MC_Held_File_Opened(HeldFile(mapping));
  if (!ReadWindow(mapping, 0, std::min(size, mapping.windowSize))) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::mapDicomFile: Could not map DICOM Part 10 File %C\n", file);
    return false;
  }
  return true;
}

MC_STATUS DICOMSCU::ReadMemMapCallback(char*, void* userInfo, int* dataSize, void** dataBuffer, int isFirst,
                                       int* isLast) {
  DicomFileWindows* mapping = static_cast<DicomFileWindows*>(userInfo);
  if (!mapping || !dataSize || !dataBuffer || !isLast) return MC_CALLBACK_CANNOT_COMPLY;
  // The first call hands the first window when it is the one held (read
  // when the file was opened); every other call reads the next one.
  const uint64_t offset = isFirst ? 0 : mapping->nextOffset;
  if (!isFirst || !mapping->window.Holds() || mapping->heldOffset != 0) {
    const uint64_t length = offset < mapping->size ? std::min(mapping->size - offset, mapping->windowSize) : 0;
    if (length == 0) {
      // Skipped to the end: nothing more to hand over. The window held stays
      // (its bytes are the file's as it was checked): a pixel value it holds
      // is sent from it, not read a second time.
      *dataSize = 0;
      *dataBuffer = nullptr;
      *isLast = 1;
      return MC_NORMAL_COMPLETION;
    }
    if (!ReadWindow(*mapping, offset, length)) {
      CALPENO_LOG(LM_ERROR, "DICOMSCU::ReadMemMapCallback: Failed to remap file error = %m\n");
      return MC_CALLBACK_CANNOT_COMPLY;
    }
    mapping->heldOffset = offset;
  }
  mapping->nextOffset = offset + mapping->window.Length();
  *dataSize = static_cast<int>(mapping->window.Length());
  *dataBuffer = mapping->window.Data();
  *isLast = mapping->nextOffset >= mapping->size ? 1 : 0;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS DICOMSCU::SkipMemMapCallback(void* userInfo, uint64_t bytes, uint64_t* skipped) {
  DicomFileWindows* mapping = static_cast<DicomFileWindows*>(userInfo);
  if (!mapping || !skipped) return MC_CALLBACK_CANNOT_COMPLY;
  const uint64_t left = mapping->size > mapping->nextOffset ? mapping->size - mapping->nextOffset : 0;
  *skipped = std::min(bytes, left);
  mapping->nextOffset += *skipped;
  return MC_NORMAL_COMPLETION;
}

int DICOMSCU::getTinyImageOffset(int applicationId, const char* file, DicomFileWindows& mapping, long& offset) {
  DICOM::MessageClose object;
  MC_STATUS status = MC_Create_Empty_File(&object.Id(), file);
  if (status != MC_NORMAL_COMPLETION) {
    object.Id() = -1;
    CALPENO_LOG(LM_WARNING, "DICOMSCU::getTinyImageOffset. Failed to create file. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  // From the file's start again, in the send's windows: the window held is
  // handed over first when it is the file's first.
  status = MC_Open_File_Upto_Tag(applicationId, object.Id(), &mapping, 0x7FE0000FUL, &offset, ReadMemMapCallback,
                                 SkipMemMapCallback, HeldFile(mapping));
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::getTinyImageOffset: Failed to open file %C up to pixel data. Merge Error: %C\n",
                file, MC_Error_Message(status));
    return status;
  }
  return MC_NORMAL_COMPLETION;
}

int DICOMSCU::getTagsAfterPixelDataStreamLength(int fileId, uint64_t& length) {
  TRANSFER_SYNTAX syntax = EXPLICIT_LITTLE_ENDIAN;
  MC_STATUS status = ReadFileSyntax(fileId, "getTagsAfterPixelDataStreamLength", syntax);
  if (status != MC_NORMAL_COMPLETION) return status;
  unsigned long trailing = 0;
  status = MC_Get_Stream_Length(fileId, 0x7FE00011UL, 0xFFFFFFFFUL, syntax, &trailing);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::getTagsAfterPixelDataStreamLength: Merge library error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  length = trailing;
  return MC_NORMAL_COMPLETION;
}

int DICOMSCU::setPixelOffsetAndSize(dicomkit::StreamState& state, int applicationId, const char* file, int fileId,
                                    DicomFileWindows& mapping, uint64_t size, long& pixelOffset) {
  MC_STATUS status = MC_NORMAL_COMPLETION;
  unsigned long pixelLength = 0;
  status = MC_Get_Value_Length(fileId, kPixelData, 1, &pixelLength);
  const bool hasPixels = status == MC_NORMAL_COMPLETION || status == MC_EMPTY_VALUE;
  if (status == MC_NOT_FOUND || status == MC_INVALID_TAG || status == MC_EMPTY_VALUE) {
    pixelLength = 0;
  } else if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_CRITICAL, "DICOMSCU::setPixelOffsetAndSize: Failed to get the pixel length. Merge library error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  // Without pixel data there is no offset to look for (a second parse of the
  // file); nor in a deflated data set, whose offsets are not the file's (the
  // second parse would inflate it whole again, in memory).
  TRANSFER_SYNTAX syntax = INVALID_TRANSFER_SYNTAX;
  const bool deflated = MC_Get_Message_Transfer_Syntax(fileId, &syntax) == MC_NORMAL_COMPLETION &&
                        syntax == DEFLATED_EXPLICIT_LITTLE_ENDIAN;
  if (state.pixelDataOffset < 1 && hasPixels && !deflated) {
    long offset = 0;
    status = static_cast<MC_STATUS>(getTinyImageOffset(applicationId, file, mapping, offset));
    if (status != MC_NORMAL_COMPLETION) {
      CALPENO_LOG(LM_CRITICAL, "DICOMSCU::setPixelOffsetAndSize: Failed to fetch the offset. Merge library error: %C\n",
                  MC_Error_Message(status));
      return status;
    }
    state.pixelDataOffset = offset;
  }
  state.pixelDataLength = static_cast<long>(pixelLength);
  // Recorded only (a failure is logged there and leaves 0).
  uint64_t trailing = 0;
  if (getTagsAfterPixelDataStreamLength(fileId, trailing) != MC_NORMAL_COMPLETION) trailing = 0;
  state.trailingLength = trailing;
  // The pixel element is its header and its own value: what follows it in
  // the file (a sequence of undefined length, padding, odd values) is never
  // counted into it.
  const uint64_t offset = static_cast<uint64_t>(std::max(state.pixelDataOffset, 0L));
  state.pixelElementLength = hasPixels && pixelLength != 0xFFFFFFFFUL ? PixelHeaderLength(fileId) + pixelLength : 0;
  state.pixelOffset = std::min(offset, size);
  pixelOffset = state.pixelDataOffset;
  return MC_NORMAL_COMPLETION;
}

int DICOMSCU::ConstructDicomMessageFromMemMap(dicomkit::StreamState& state, const char* file, int applicationId,
                                              int associationId, DicomFileWindows& mapping, uint64_t size,
                                              SCUStreamEditor* editor, DICOM::MessageClose& message,
                                              long& pixelOffset, int& transferSyntax) {
  CALPENO_LOG(LM_DEBUG, "DICOMSCU::ConstructDicomMessageFromMemMap: Constructing Dicom for file %C. Association = %d\n",
              file, associationId);
  int fileId = -1;
  MC_STATUS status = MC_Create_Empty_File(&fileId, file);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::ConstructDicomMessageFromMemMap. Failed to create file. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  message.Id() = fileId;
  state.pixelDataOffset = 0;
  state.pixelDataLength = 0;
  state.pixelPointer = nullptr;
  state.mapping = nullptr;
  state.totalLength = size;
  // The pixel value is skipped, not read, while the file is parsed: it is
  // read once, as it is sent. So are the other long values (fragments,
  // waveforms, private OB values), which the toolkit reads through the
  // descriptor held here, checked as the windows are.
  status = MC_Open_File_Bypass_OBOW_Held(applicationId, fileId, &mapping, ReadMemMapCallback, SkipMemMapCallback,
                                         HeldFile(mapping));
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING,
                "DICOMSCU::ConstructDicomMessageFromMemMap: Failed to open file %C up to pixel data. Merge Error: %C\n",
                file, MC_Error_Message(status));
    return status;
  }
  // The toolkit knows where the top-level native pixel value lies, from the
  // element itself: none for a deflated or encapsulated data set, or a
  // value read with the rest.
  uint64_t valueOffset = 0, valueLength = 0;
  const bool native = MC_Get_Pixel_Value_Place(fileId, &valueOffset, &valueLength) == MC_NORMAL_COMPLETION;
  if (native) state.pixelDataOffset = static_cast<long>(valueOffset - PixelHeaderLength(fileId));
  status =
      static_cast<MC_STATUS>(setPixelOffsetAndSize(state, applicationId, file, fileId, mapping, size, pixelOffset));
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING,
                "DICOMSCU::ConstructDicomMessageFromMemMap: Failed to set offset for file %C up to pixel data. Merge "
                "Error: %C\n",
                file, MC_Error_Message(status));
    return status;
  }
  if (native && valueLength == static_cast<uint64_t>(state.pixelDataLength)) {
    MC_Delete_Attribute(fileId, kPixelData);
  } else {
    // Sent as parsed; a deflated or encapsulated value's place in the file
    // is not one a caller can read pixels at.
    char uid[256] = {};
    TRANSFER_SYNTAX syntax = EXPLICIT_LITTLE_ENDIAN;
    const bool packed = MC_Get_Value_To_String(fileId, kTransferSyntaxUid, sizeof uid, uid) == MC_NORMAL_COMPLETION &&
                        MC_Get_Enum_From_Transfer_Syntax(uid, &syntax) == MC_NORMAL_COMPLETION &&
                        !Uncompressed(syntax);
    if (packed || static_cast<unsigned long>(state.pixelDataLength) == 0xFFFFFFFFUL) {
      state.pixelDataOffset = 0;
      state.pixelDataLength = 0;
      pixelOffset = 0;
    }
    state.pixelElementLength = 0;  // nothing to hand over
  }
  return ConstructDicomMessage2(fileId, editor, state.pixelElementLength != 0, transferSyntax);
}

namespace {

// Whether the message's pixel value (if it has one) can be sent from what
// the call was given: `length` bytes, read through the file's windows or
// from an address. A message whose pixel element the call cannot reach is
// refused before anything is sent, naming what is missing (DCMTK would
// otherwise try to convert a value it does not have, and say so).
bool PixelValueReachable(const dicomkit::StreamState& state, uint64_t length, long pixelOffset, bool source) {
  const uint64_t offset = pixelOffset > 0 ? static_cast<uint64_t>(pixelOffset) : 0;
  const uint64_t value = state.pixelDataLength > 0 ? static_cast<uint64_t>(state.pixelDataLength) : 0;
  if (state.pixelElementLength == 0 || value == 0) return true;
  if (!source) {
    CALPENO_LOG(LM_ERROR,
                "DICOMSCU::SendDicomMessage: the message's pixel value (%Q bytes) is to be read from its file, but "
                "neither the file's windows nor the address of its bytes were given\n",
                static_cast<uint64_t>(value));
    return false;
  }
  if (offset + state.pixelElementLength > length) {
    CALPENO_LOG(LM_ERROR,
                "DICOMSCU::SendDicomMessage: the pixel element (%Q bytes at byte %Q) ends past the %Q bytes given\n",
                static_cast<uint64_t>(state.pixelElementLength), offset, length);
    return false;
  }
  return true;
}

}  // namespace

int DICOMSCU::SendDicomMessage(dicomkit::StreamState& state, int associationId, int messageId,
                               DicomFileWindows& mapping, uint64_t length, long pixelOffset, unsigned& dimseStatus) {
  const uint64_t offset = pixelOffset > 0 ? static_cast<uint64_t>(pixelOffset) : 0;
  const uint64_t value = state.pixelDataLength > 0 ? static_cast<uint64_t>(state.pixelDataLength) : 0;
  state.pixelPointer = nullptr;
  if (!PixelValueReachable(state, length, pixelOffset, true)) return MC_CALLBACK_CANNOT_COMPLY;
  if (state.pixelElementLength != 0 && value != 0) {
    const uint64_t first = offset + (state.pixelElementLength - value);
    // The window held may hold the first pixel byte (the parse ended in it);
    // else the value is read from its first byte on.
    if (!(mapping.window.Holds() && first >= mapping.heldOffset &&
          first < mapping.heldOffset + mapping.window.Length())) {
      if (!ReadWindow(mapping, first, std::min(mapping.windowSize, value))) {
        CALPENO_LOG(LM_ERROR, "DICOMSCU::SendDicomMessage: Failed to remap file error = %m\n");
        return MC_CALLBACK_CANNOT_COMPLY;
      }
      mapping.heldOffset = first;
    }
    state.pixelPointer = mapping.window.Data() + (first - mapping.heldOffset);
    state.pixelOffset = first;
  }
  state.bytesHandedOver = 0;
  state.windowsHandedOver = 0;
  state.mapping = &mapping;
  state.totalLength = length;
  const int status = SendMessageStream(messageId, associationId, dimseStatus);
  // The mapping is the caller's and ends with the call.
  state.mapping = nullptr;
  state.pixelPointer = nullptr;
  return status;
}

MC_STATUS DICOMSCU::RequestForDataLength(dicomkit::StreamState& state, unsigned long& length) {
  // The pixel element's own value length.
  length = state.pixelPointer && state.pixelDataLength > 0 ? static_cast<unsigned long>(state.pixelDataLength) : 0;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS DICOMSCU::RequestForData(dicomkit::StreamState& state, unsigned long& size, void*& data, int& isLast) {
  if (!state.pixelPointer) {
    CALPENO_LOG(LM_ERROR, "DICOMSCU::RequestForData: buffer not valid\n");
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  if (!state.mapping) {
    CALPENO_LOG(LM_ERROR, "DICOMSCU::RequestForData: pixeldatamapping not valid\n");
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  const uint64_t total = state.pixelDataLength > 0 ? static_cast<uint64_t>(state.pixelDataLength) : 0;
  const uint64_t window = state.mapping->windowSize;
  if (state.bytesHandedOver == 0) {
    // The bytes of the value the window held has from the first one on.
    const uint64_t inWindow = state.mapping->window.Length() - (state.pixelOffset - state.mapping->heldOffset);
    const uint64_t piece = std::min(total, inWindow);
    // The window was read when the file was parsed: the file may have
    // changed since.
    if (!FileUnchanged(*state.mapping)) {
      CALPENO_LOG(LM_ERROR, "DICOMSCU::RequestForData: Failed to remap file error = %m\n");
      return MC_CALLBACK_CANNOT_COMPLY;
    }
    data = const_cast<unsigned char*>(state.pixelPointer);
    size = static_cast<unsigned long>(piece);
    isLast = total <= inWindow ? 1 : 0;
    state.bytesHandedOver = piece;
    if (!isLast) ++state.windowsHandedOver;
    return MC_NORMAL_COMPLETION;
  }
  const uint64_t left = total > state.bytesHandedOver ? total - state.bytesHandedOver : 0;
  const uint64_t piece = std::min(left, window);
  if (!ReadWindow(*state.mapping, state.pixelOffset + state.bytesHandedOver, piece)) {
    CALPENO_LOG(LM_ERROR, "DICOMSCU::RequestForData: Failed to remap file error = %m\n");
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  state.mapping->heldOffset = state.pixelOffset + state.bytesHandedOver;
  ++state.windowsHandedOver;
  data = state.mapping->window.Data();
  size = static_cast<unsigned long>(piece);
  state.bytesHandedOver += piece;
  isLast = state.bytesHandedOver >= total ? 1 : 0;
  return MC_NORMAL_COMPLETION;
}

int DICOMSCU::SendDicomMessage(dicomkit::StreamState& state, int associationId, int messageId,
                               DicomFileWindows* mapping, const unsigned char* address, uint64_t length,
                               long pixelOffset, unsigned& dimseStatus) {
  if (mapping) return SendDicomMessage(state, associationId, messageId, *mapping, length, pixelOffset, dimseStatus);
  if (!PixelValueReachable(state, length, pixelOffset, address != nullptr)) return MC_CALLBACK_CANNOT_COMPLY;
  const uint64_t offset = pixelOffset > 0 ? static_cast<uint64_t>(pixelOffset) : 0;
  const uint64_t value = state.pixelDataLength > 0 ? static_cast<uint64_t>(state.pixelDataLength) : 0;
  const bool pixels = state.pixelElementLength != 0 && value != 0 && offset + state.pixelElementLength <= length;
  const uint64_t first = pixels ? offset + (state.pixelElementLength - value) : offset;
  state.pixelPointer = address ? address + first : nullptr;
  if (pixels) state.pixelOffset = first;
  state.bytesHandedOver = 0;
  state.windowsHandedOver = 0;
  state.mapping = nullptr;
  state.totalLength = length;
  const int status = SendMessageStream(messageId, associationId, dimseStatus);
  state.pixelPointer = nullptr;
  return status;
}

int DICOMSCU::SendDicomMessage(int associationId, int messageId, unsigned& dimseStatus) {
  return SendMessageStream(messageId, associationId, dimseStatus);
}

namespace {

// The command to send instead of C-STORE-RQ, if the producer named one in
// the private command element; C-STORE-RQ otherwise.
int NamedCommand(int messageId) {
  int command = C_STORE_RQ;
  char text[32] = {};
  const MC_STATUS status =
      MC_Get_pValue_To_String(messageId, kCreator, kPrivateGroup, kCommandElement, sizeof text, text);
  char* end = nullptr;
  const unsigned long named = status == MC_NORMAL_COMPLETION ? strtoul(text, &end, 10) : 0;
  if (status != MC_NORMAL_COMPLETION || end == text || named > 0xFFFF) {
    if (status != MC_NOT_FOUND && status != MC_INVALID_TAG)
      CALPENO_LOG(LM_WARNING,
                  "DICOMSCU::SendMessageStream: Failed to get value from string (private command field). Merge "
                  "Error: %C\n",
                  MC_Error_Message(status == MC_NORMAL_COMPLETION ? MC_INVALID_VALUE_FOR_VR : status));
  } else {
    command = static_cast<int>(named);
  }
  return command;
}

// Reads the response to a sent request and its status. The peer answers once
// it has stored what it was sent, which takes a while for a large object:
// the wait is the toolkit's inactivity time-out. A wait that ends gives the
// association up, since a response that came later would be taken for the
// answer to the association's next request.
int ReadResponseStatus(int associationId, unsigned& dimseStatus) {
  DICOM::MessageClose response;
  const char* responseService = nullptr;
  int responseCommand = 0;
  int seconds = 0;
  if (MC_Get_Int_Config_Value(INACTIVITY_TIMEOUT, &seconds) != MC_NORMAL_COMPLETION || seconds <= 0)
    seconds = kResponseSeconds;
  MC_STATUS status = MC_Read_Message(associationId, seconds, &response.Id(), &responseService, &responseCommand);
  if (status == MC_TIMEOUT) {
    response.Id() = -1;
    CALPENO_LOG(LM_WARNING,
                "DICOMSCU::SendMessageStream: No response within the response wait of %d s (INACTIVITY_TIMEOUT); "
                "association %d aborted. Merge Error: %C\n",
                seconds, associationId, MC_Error_Message(status));
    int id = associationId;
    MC_Abort_Association(&id);
    return status;
  }
  if (status != MC_NORMAL_COMPLETION) {
    response.Id() = -1;
    CALPENO_LOG(LM_WARNING, "DICOMSCU::SendMessageStream: Failed to read response. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  int value = 0;
  status = MC_Get_Value_To_Int(response.Id(), kStatus, &value);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::SendMessageStream: Failed to get value from int (MC_ATT_STATUS). Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  dimseStatus = static_cast<unsigned>(value);
  return dimseStatus == 0 ? MC_NORMAL_COMPLETION : MC_CALLBACK_CANNOT_COMPLY;
}

}  // namespace

int DICOMSCU::SendMessageStream(int messageId, int associationId, unsigned& dimseStatus) {
  CALPENO_LOG(LM_DEBUG, "DICOMSCU::SendMessageStream: Sending Message Stream on Association %d\n", associationId);
  char sopClass[128] = {};
  MC_STATUS status = MC_Get_Value_To_String(messageId, kSopClassUid, sizeof sopClass, sopClass);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING,
                "DICOMSCU::SendMessageStream: Failed to get value from string (MC_ATT_SOP_CLASS_UID). Merge "
                "Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  char service[128] = {};
  status = MC_Get_MergeCOM_Service(sopClass, service, sizeof service);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::SendMessageStream: Failed to get MergeCOM Service. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  const int command = NamedCommand(messageId);
  if (command != C_STORE_RQ) MC_Delete_Private_Block(messageId, kCreator, kPrivateGroup);
  status = MC_Set_Service_Command(messageId, service, command);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::SendMessageStream: Failed to set service command. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  char instance[128] = {};
  status = MC_Get_Value_To_String(messageId, kSopInstanceUid, sizeof instance, instance);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING,
                "DICOMSCU::SendMessageStream: Failed to get value from string (MC_ATT_SOP_INSTANCE_UID). Merge "
                "Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  status = MC_Set_Value_From_String(messageId, command == N_SET_RQ ? kRequestedSopInstanceUid : kAffectedSopInstanceUid,
                                    instance);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING,
                "DICOMSCU::SendMessageStream: Failed to set value from string (MC_ATT_AFFECTED_SOP_INSTANCE_UID). "
                "Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  status = MC_Send_Request_Message(associationId, messageId);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::SendMessageStream: Failed to send request. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  return ReadResponseStatus(associationId, dimseStatus);
}

namespace {

// A Part-10 file read in windows and built into a message, as both forms of
// SendPart10File send it.
struct WindowedFile {
  WindowedFile() = default;
  WindowedFile(const WindowedFile&) = delete;
  WindowedFile& operator=(const WindowedFile&) = delete;
  // The send's record of its reads ends with it (the message's values left
  // in the file keep theirs while the message lives).
  ~WindowedFile() {
    if (mapping.fd.get() >= 0) MC_Held_File_Closed(HeldFile(mapping));
  }
  DicomFileWindows mapping;
  uint64_t size = 0;
  DICOM::MessageClose message;
  long pixelOffset = 0;
  int syntax = 0;

  int Build(dicomkit::StreamState& state, const char* file, int applicationId, int associationId,
            SCUStreamEditor* editor) {
    if (!file || !DICOMSCU::mapDicomFile(file, mapping, size)) {
      CALPENO_LOG(LM_ERROR, "DICOMSCU::SendPart10File: Failed to map DICOM File %C\n", file ? file : "");
      return MC_CALLBACK_CANNOT_COMPLY;
    }
    return DICOMSCU::ConstructDicomMessageFromMemMap(state, file, applicationId, associationId, mapping, size, editor,
                                                     message, pixelOffset, syntax);
  }
  int Send(dicomkit::StreamState& state, int associationId, unsigned& dimseStatus) {
    return DICOMSCU::SendDicomMessage(state, associationId, message.Id(), mapping, size, pixelOffset, dimseStatus);
  }
};

}  // namespace

int DICOMSCU::SendPart10File(int associationId, int applicationId, const char* file, unsigned& dimseStatus,
                             SCUStreamEditor* editor) {
  CALPENO_LOG(LM_DEBUG, "DICOMSCU::SendPart10File: Sending Part 10 file %C on Association %d\n", file ? file : "",
              associationId);
  dicomkit::StreamState& state = dicomkit::GetStreamState();
  WindowedFile windowed;
  const int status = windowed.Build(state, file, applicationId, associationId, editor);
  if (status != MC_NORMAL_COMPLETION) return status;
  return windowed.Send(state, associationId, dimseStatus);
}

int DICOMSCU::SendPart10File(const char* host, int port, const char* remoteAE, int applicationId, const char* file,
                             unsigned& dimseStatus, SCUStreamEditor* editor, int retries, int retrySeconds) {
  dicomkit::StreamState& state = dicomkit::GetStreamState();
  WindowedFile windowed;
  int status = windowed.Build(state, file, applicationId, -1, editor);
  if (status != MC_NORMAL_COMPLETION) return status;
  std::string serviceList;
  getServiceList(windowed.syntax, serviceList);
  // The file's class is asked for: a list too long for one request proposes
  // it first.
  std::vector<std::string> sopClasses;
  char sopClass[128] = "";
  if (MC_Get_Value_To_String(windowed.message.Id(), kSopClassUid, sizeof sopClass, sopClass) == MC_NORMAL_COMPLETION)
    sopClasses.emplace_back(sopClass);
  int associationId = -1;
  if (OpenAssociation(applicationId, host, port, remoteAE, serviceList.c_str(), sopClasses, associationId, retries,
                      retrySeconds) != 0) {
    CALPENO_LOG(LM_ERROR,
                "DICOMSCU::SendPart10File: Failed to open association with Host: %C, AE: %C, Port: %d, while trying "
                "to send file %C\n",
                host ? host : "", remoteAE ? remoteAE : "", port, file);
    CALPENO_LOG(LM_DEBUG, "DICOMSCU::SendPart10File: service list %C\n", serviceList.c_str());
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  status = windowed.Send(state, associationId, dimseStatus);
  if (status != MC_NORMAL_COMPLETION)
    CALPENO_LOG(LM_ERROR, "DICOMSCU::SendPart10File: Failed to send DICOM file %C Error = %C\n", file,
                MC_Error_Message(status));
  // The association may be gone already (the peer aborted it): nothing to close then.
  MC_Assoc_Info info;
  if (MC_Get_Association_Info(associationId, &info) == MC_NORMAL_COMPLETION) CloseAssociation(associationId);
  return status;
}

int DICOMSCU::SendNonPart10File(int associationId, int applicationId, const char* file, unsigned& dimseStatus,
                                SCUStreamEditor* editor) {
  CALPENO_LOG(LM_DEBUG, "DICOMSCU::SendNonPart10File: Sending Non Part 10 file %C on Association %d\n",
              file ? file : "", associationId);
  if (!file || access(file, R_OK) != 0) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::SendNonPart10File: Could not open DICOM Part 10 File %C\n", file ? file : "");
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  // The data set is read whole by DCMTK, in implicit VR little endian, so the
  // pixel element's header (8 bytes in this syntax) is never guessed at.
  DICOM::MessageClose message;
  MC_STATUS status = MC_Create_Empty_File(&message.Id(), file);
  if (status != MC_NORMAL_COMPLETION) {
    message.Id() = -1;
    CALPENO_LOG(LM_WARNING, "DICOMSCU::SendNonPart10File: Unable to open message. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  status = MC_Open_File(applicationId, message.Id());
  if (status == MC_NORMAL_COMPLETION) status = MC_File_To_Message(message.Id());
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::SendNonPart10File: Unable to add pixel data attribute to message. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  if (editor) {
    editor->Edit(message.Id());
    CALPENO_LOG(LM_DEBUG, "DICOMSCU::SendNonPart10File: DICOM Data modified\n");
  }
  MC_Set_Message_Transfer_Syntax(message.Id(), IMPLICIT_LITTLE_ENDIAN);
  return SendMessageStream(message.Id(), associationId, dimseStatus);
}

int DICOMSCU::SendDicomMemStream(int applicationId, int associationId, const void* buffer, size_t length,
                                 unsigned& dimseStatus, SCUStreamEditor* editor) {
  CALPENO_LOG(LM_DEBUG, "DICOMSCU::SendDicomMemStream: Sending Dicom Memory Stream on Association %d\n",
              associationId);
  if (!buffer || length == 0) return MC_NULL_POINTER_PARM;
  DICOM::MessageClose message;
  int syntax = 0;
  const int status =
      ConstructDicomMessage(kMemoryStreamName, applicationId, associationId, buffer, length, editor, message, syntax);
  if (status != MC_NORMAL_COMPLETION) return status;
  return SendDicomMessage(associationId, message.Id(), dimseStatus);
}

int DICOMSCU::GetOriginalTransferSyntax(int applicationId, const char* file, int& transferSyntax) {
  if (!file || access(file, R_OK) != 0) {
    CALPENO_LOG(LM_ERROR, "DICOMSCU::GetOriginalTransferSyntax: Failed to map DICOM File %C\n", file ? file : "");
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  DICOM::MessageClose message;
  int syntax = 0;
  MC_STATUS status = ConstructDicomMessage(file, applicationId, -1, nullptr, 0, nullptr, message, syntax);
  if (status != MC_NORMAL_COMPLETION) return status;
  TRANSFER_SYNTAX original = INVALID_TRANSFER_SYNTAX;
  status = ReadOriginalSyntax(message.Id(), "GetOriginalTransferSyntax", original);
  if (status != MC_NORMAL_COMPLETION) return status;
  transferSyntax = original;
  return MC_NORMAL_COMPLETION;
}

int DICOMSCU::ConverToOriginalTransferSyntax(int applicationId, const char* file, int currentSyntax,
                                             const char* output, int& originalSyntax) {
  if (!file || !output || access(file, R_OK) != 0) {
    CALPENO_LOG(LM_ERROR, "DICOMSCU::ConverToOriginalTransferSyntax: Failed to map DICOM File %C\n",
                file ? file : "");
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  DICOM::MessageClose message;
  MC_STATUS status = MC_Create_Empty_File(&message.Id(), file);
  if (status != MC_NORMAL_COMPLETION) {
    message.Id() = -1;
    CALPENO_LOG(LM_WARNING, "DICOMSCU::ConverToOriginalTransferSyntax. Failed to create file. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  int application = applicationId;
  if (dicomkit* kit = dicomkit::instance()) {
    const int registered = kit->RegisterAETitle("USE_PEG_LIB", false);
    if (registered >= 0) application = registered;
  }
  status = MC_Open_File(application, message.Id());
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING,
                "DICOMSCU::ConverToOriginalTransferSyntax:MC_Open_File failed, unable to read file from media\n");
    return status;
  }
  status = MC_File_To_Message(message.Id());
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING,
                "DICOMSCU::ConverToOriginalTransferSyntax:MC_File_To_Message failed, unable to read file from media\n");
    return status;
  }
  TRANSFER_SYNTAX original = INVALID_TRANSFER_SYNTAX;
  status = ReadOriginalSyntax(message.Id(), "ConverToOriginalTransferSyntax", original);
  if (status != MC_NORMAL_COMPLETION) return status;
  originalSyntax = original;
  // Only RLE Lossless is restored; every other original syntax stays as stored.
  if (original == currentSyntax || original != RLE) return MC_CALLBACK_CANNOT_COMPLY;
  DICOM::MessageClose copy;
  status = MC_Duplicate_Message(message.Id(), &copy.Id(), original);
  if (status != MC_NORMAL_COMPLETION) {
    copy.Id() = -1;
    CALPENO_LOG(LM_ERROR, "DICOMSCU::ConverToOriginalTransferSyntax: MC_Duplicate_Message failed\n");
    return status;
  }
  status = MC_Message_To_File(copy.Id(), output);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_ERROR, "DICOMSCU::ConverToOriginalTransferSyntax: MC_Message_To_File failed\n");
    return status;
  }
  char originalUid[1024] = {};
  status = MC_Get_Transfer_Syntax_From_Enum(original, originalUid, sizeof originalUid);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_ERROR, "DICOMSCU::ConverToOriginalTransferSyntax:MC_Get_Transfer_Syntax_From_Enum failed\n");
    return status;
  }
  status = MC_Set_Value_From_String(copy.Id(), kTransferSyntaxUid, originalUid);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_ERROR, "DICOMSCU::ConverToOriginalTransferSyntax:MC_Set_Value_From_String failed\n");
    return status;
  }
  // Replaced durably (platform/DurableReplace.h): a failure leaves no output,
  // an output that was there before is not lost half-written, and success
  // means the file is on disk. The temporary lies in the caller's folder,
  // which nobody else sweeps: what conversions killed there left goes first
  // (a living writer's temporary is locked, and stays).
  Platform::SweepTemporaries(Platform::FolderOfPath(output));
  status = MC_NORMAL_COMPLETION;
  const bool replaced = Platform::ReplaceFile(output, [&](int fd) {
    status = MC_Write_File(copy.Id(), 0, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), dicomkit::FileCallback);
    return status == MC_NORMAL_COMPLETION;
  });
  if (!replaced) {
    if (status == MC_NORMAL_COMPLETION) status = MC_DISK_WRITE_FAILURE;
    CALPENO_LOG(LM_WARNING, "DICOMSCU::ConverToOriginalTransferSyntax: Unable to write file. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  return MC_NORMAL_COMPLETION;
}
