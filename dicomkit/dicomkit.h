// dicomkit: the one entry object of the DICOM library.
//
// The singleton starts the DICOM toolkit on first use and keeps its
// process-wide settings, the registered application entities (AE titles),
// the filters used when data sets become study documents, and the map from
// transfer-syntax UIDs to the toolkit's syntax ids. The static members are
// the small operations that the server, the client and the file writers
// share: the per-thread stream state, the file meta group, responses, the
// pixel-data element header, the data callbacks, the UID check and
// temporary names.
//
// Threads: `instance` may be called from any thread. Registration, lists and
// filters belong to start-up, before associations run; afterwards they are
// only read. Failures are the toolkit's status numbers (1 = success), or -1
// where an operation says so; nothing is thrown except a regular-expression
// error from InitPrivateTagFilter.
#pragma once

#include <ace/SString.h>
#include <ace/Thread_Mutex.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "dicomkit/DicomkitExport.h"
#include "dicomkit/Toolkit/McToolkit.h"

namespace StudyDoc {
class XmlStudy;
}
namespace DICOM {
class MessageClose;
}
namespace Platform {
class FileMapping;
}
struct DicomFileWindows;
class SCUStreamEditor;
class DynamicDecodeMgr;
// The coded-image decoder shared with the Part-10 writers (as the inverters take it).
typedef Calpeno::SmartPtr<DynamicDecodeMgr, Calpeno::BasicDelete<DynamicDecodeMgr>, ACE_Thread_Mutex>
    SharedDynamicDecodeMgr;

class DICOMKIT_EXPORT dicomkit {
 public:
  // A named list of transfer-syntax UIDs for InitSOPServiceList.
  struct TransferSyntaxList {
    std::string name;
    std::vector<std::string> transferSyntaxes;
  };
  // One service of a SOPServiceList: the two flags are handed to the toolkit.
  struct SOPServiceEntry {
    std::string serviceName;
    std::string sopClassUid;
    std::string syntaxListName;
    unsigned char flagA = 0;
    unsigned char flagB = 0;
  };
  struct SOPServiceList {
    std::string name;
    std::vector<SOPServiceEntry> services;
  };
  typedef std::vector<std::pair<ACE_CString, int>> AEList;
  // Tag (group in the high 16 bits) -> SOP Class UIDs for which the tag is kept.
  typedef std::map<uint32_t, std::vector<ACE_CString>> TagFilter;

  // The per-thread state of the data callbacks and of reception.
  struct StreamState {
    int state = 0;
    ACE_CString fileName;
    int outputHandle = -1;
    // The file a streamed message goes to while it is read (a temporary that
    // replaces the target once whole), or -1.
    int temporaryHandle = -1;
    uint64_t expectedPixelLength = 0;  // the image's length; 0xFFFFFFFF: undefined length
    uint64_t declaredPixelLength = 0;  // the received element's (written in its header)
    uint64_t pixelBytesWritten = 0;
    MC_Assoc_Info associationInfo{};
    long pixelDataOffset = 0;
    long pixelDataLength = 0;
    // The sending side, from the construction of a message to the end of its
    // transmission: the first pixel byte within the window read now, the
    // file's length, its windows (null while no file is being sent;
    // "mapping" in the toolkit's words, though they are read, not mapped),
    // the file offset of the pixel-data element (of its first value byte once
    // sending starts), the pixel bytes handed over, the length the
    // attributes after the pixel data take (recorded only: the pixel value's
    // length is the element's own, pixelDataLength), the pixel element's
    // length (header and value; 0 when nothing is handed over) and the
    // windows handed over.
    const unsigned char* pixelPointer = nullptr;
    uint64_t totalLength = 0;
    DicomFileWindows* mapping = nullptr;
    uint64_t pixelOffset = 0;
    uint64_t bytesHandedOver = 0;
    uint64_t trailingLength = 0;
    uint64_t pixelElementLength = 0;
    uint64_t windowsHandedOver = 0;
  };

  // The record of one secure association, handed to the secure-socket
  // callbacks as their application context. The TLS context is made by the
  // session start and freed by the session shutdown.
  struct SSLApplicationContext {
    const char* certificateFile = nullptr;  // required on the accepting side
    const char* privateKeyFile = nullptr;   // null: the certificate file holds the key
    const char* password = nullptr;         // of the private key; may be null
    void* tlsContext = nullptr;             // the OpenSSL context
    long reserved = 0;
    const char* caFile = nullptr;  // the certificates peers are verified against
    bool verifyPeer = true;        // false only when explicitly turned off
    bool allowNullCipher = false;  // authentication without encryption, for old peers
  };
  // Process-wide settings of secure associations, copied into each record.
  struct SecureAssociationSettings {
    std::string caFile;
    std::string privateKeyPassword;
    bool verifyPeer = true;
    bool allowNullCipher = false;
  };

  // The state of a multi-frame Part-10 file between its writing calls; the
  // caller keeps it from the first frame to the last.
  struct MFHeader {
    // Encapsulated syntaxes: the basic offset table item (8-byte item header
    // and one 4-byte entry per frame of more than one), empty otherwise.
    std::vector<unsigned char> offsetTable;
    long long tablePosition = 0;
    uint32_t frames = 0;          // (0028,0008)
    uint32_t written = 0;         // frames written so far
    uint64_t bitsPerFrame = 0;    // native syntaxes: frames are packed without byte alignment
    uint64_t pixelBytes = 0;      // bytes of the pixel value written so far
    std::vector<unsigned char> trailing;  // the attributes that follow the pixel data
    std::vector<unsigned char> frameBuffer;
  };

  static const int NUM_ASSOCIATION_ATTEMPTS = 1;
  static const int SECONDS_BETWEEN_RETRIES = 5;

  // The singleton, started on first use; null when the singleton lock cannot
  // be had or the toolkit could not be started (logged; a later call tries again).
  static dicomkit* instance();
  // Destroys the singleton (releasing its applications and the toolkit).
  static void Release();

  void SetLogDestination(const ACE_CString& path);
  void SetMergeTraceLevel(int category, int destinationMask);
  void SetSCPPort(int port);
  void SetOverWriteAssociationInfo(bool overwrite);
  void SetMergeLibraryMinimumCallbackDataSize(long size);
  void SetMergeLibraryMaximumPduDataSize(long size);
  void SetLargeDataStoreInFile(int largeDataSize, const ACE_CString& temporaryDirectory);

  // The application id of an AE title (registered once whatever its case), or -1.
  int RegisterAETitle(const ACE_CString& aeTitle, bool installPixelDataCallback);
  AEList GetAEList() const;
  int InitSOPServiceList(const std::vector<SOPServiceList>& services,
                         const std::vector<TransferSyntaxList>& syntaxes);
  void InitTagFilter(const unsigned long* tags, const char* const* sopClassUids, int count);
  void InitPrivateTagFilter();

  // The toolkit id of a transfer-syntax UID; 0 when unknown.
  int GetTransferSyntaxId(const std::string& uid) const;
  const TagFilter& GetTagFilter() const { return m_tagFilter; }
  // Whether a private block of `group` reserved by `creator` passes the private-creator filter.
  bool IsPrivateCreatorAllowed(uint16_t group, const std::string& creator) const;

  static bool GetOverWriteAssociationInfo() { return m_overWriteAssociationInfo.load(); }

  // ---- shared message operations ----
  static bool IsValidDicomUid(const ACE_CString& uid);
  // name = prefix + "<seconds>.<microseconds>.<counter>." + extension + ".tmp"
  static void CreateFileName(ACE_CString& name, const char* prefix, const char* extension);
  // The pixel-data value length of a message (0 on failure) and the element
  // header that precedes it, in the byte order of the syntax (8 bytes for
  // implicit VR, 12 for explicit).
  static uint32_t CreateImageGE(int messageId, int transferSyntax,
                                Calpeno::auto_ptr<unsigned char, Calpeno::ArrayDelete<unsigned char>>& header,
                                int& headerLength);
  // The bits one frame of native pixel data holds: rows x columns x bits
  // allocated x the samples each pixel carries. That is Samples per Pixel,
  // except for chroma subsampled colour, whose pixels share their chroma:
  // 4:2:2 (YBR_FULL_422, YBR_PARTIAL_422) holds two luminance and two chroma
  // samples per two pixels, 4:2:0 (YBR_PARTIAL_420) four luminance and two
  // chroma samples per four. `photometric` may be null or padded with blanks.
  static uint64_t NativeFrameBits(uint64_t rows, uint64_t columns, uint64_t bitsAllocated, uint64_t samples,
                                  const char* photometric);
  // The Photometric Interpretation of a message or file object; empty when
  // it has none.
  static std::string PhotometricInterpretationOf(int messageId);
  static int addGroupTwoTags(int messageId, const char* sopClassUid, const char* sopInstanceUid,
                             int transferSyntax);
  // Sends a response on the association, with the private message-info
  // element when `info` is set. 0, or -1.
  static int HandleResponse(int associationId, const char* serviceName, int responseCommand,
                            unsigned responseStatus, const char* info);

  // Data callbacks handed to the toolkit's writers: userInfo is a file
  // descriptor (FileCallback, StreamCallback) or a MemBuffer (MemCallback).
  struct MemBuffer {
    unsigned char* data;
    unsigned long capacity;
    unsigned long used;
  };
  static MC_STATUS FileCallback(char* fileName, void* userInfo, int dataSize, void* data, int isFirst,
                                int isLast);
  static MC_STATUS StreamCallback(int messageId, void* userInfo, int dataSize, void* data, int isFirst,
                                  int isLast);
  static MC_STATUS MemCallback(int messageId, void* userInfo, int dataSize, void* data, int isFirst,
                               int isLast);
  static MC_STATUS PixelDataCallback(int messageId, unsigned long tag, void* userInfo, CALLBACK_TYPE type,
                                     unsigned long* dataSize, void** dataBuffer, int isFirst, int* isLast);

  static StreamState& GetStreamState();
  static long getTSSPixelDataOffset();
  static long getTSSPixelDataSize();
  static void resetTSSPixelDataOffset();
  static void resetTSSPixelDataSize();

  // ---- data sets into the study document ----
  // Adds the kept attributes of a message (or file object) to the study: the
  // study's tags, and a new series holding one new image. 1 when the image
  // was added (attributes that cannot be converted are left out); the
  // toolkit's status when the SOP Class UID or the first attribute cannot be
  // read (nothing added); MC_CALLBACK_CANNOT_COMPLY when the series or image
  // could not be added (no Series or SOP Instance UID, or the study holds the
  // series already), the study's own tags having been added.
  static int ConvertDcmMsgToStudy(int messageId, StudyDoc::XmlStudy& study);
  // Reads a DICOM file up to its pixel data and converts it as above: 0, or -1.
  static int ConvertDcmFileToStudy(const char* path, int applicationId, StudyDoc::XmlStudy& study);
  // The value representations of the library's private block (creator
  // "CALPENO", group 0073) in a message whose values were read without them.
  static void SetPrivateGroupValueRepresentations(int messageId);

  // ---- reception (the DICOM server) ----
  // Reads one message of the association within `timeoutSeconds`; a C-STORE
  // request is stored as a Part-10 file at `fileName` with the association's
  // private block.
  int ReceiveMessage(int associationId, const MC_Assoc_Info& associationInfo, int timeoutSeconds,
                     const ACE_CString& fileName, int& messageId, const char*& serviceName,
                     unsigned short& command, bool overwriteAssociationInfo);

  // ---- secure associations (OpenSSL); results are SS_STATUS values ----
  static SS_STATUS SSL_Session_Start_Callback(int socket, int connectionType, void* applicationContext,
                                              void** securityContext);
  static SS_STATUS SSL_Read_Callback(void* securityContext, void* applicationContext, char* buffer,
                                     unsigned long length, unsigned long* bytesRead, int timeoutSeconds);
  static SS_STATUS SSL_Write_Callback(void* securityContext, void* applicationContext, char* buffer,
                                      unsigned long length, unsigned long* bytesWritten, int timeoutSeconds);
  static void SSL_Session_Shutdown_Callback(void* securityContext, void* applicationContext);
  // 0 readable (or decrypted bytes waiting), 1 time-out, -1 wait failure;
  // a null time-out waits without limit.
  static int waitForInput(void* session, int socket, const struct timeval* timeout);
  static int passwordCallback(char* buffer, int size, int readWrite, void* userData);
  // The four callbacks as the toolkit takes them.
  static const SecureSocketFunctions& SecureFunctions();
  static void SetSecureAssociationSettings(const SecureAssociationSettings& settings);
  static SecureAssociationSettings GetSecureAssociationSettings();
  static void* bio_err;  // OpenSSL's error sink on standard error, made once

  // ---- the client and Part-10 operations ----
  // Entry points of the sending side and of the Part-10 writers; each hands
  // its arguments to the one implementation in DICOMSCU, whose header says
  // what they do, and returns its result unchanged.
  int OpenAssociation(int applicationId, const ACE_CString& host, int port, const ACE_CString& remoteAE,
                      const ACE_CString& serviceListName, int& associationId, int retries, int retrySeconds) const;
  int CloseAssociation(int associationId) const;
  int PingDicomServer(int associationId);
  int PingModalityWorkList(int associationId);
  int SendPart10File(const ACE_CString& host, int port, const ACE_CString& remoteAE, int applicationId,
                     const char* file, unsigned& dimseStatus, SCUStreamEditor* editor = nullptr,
                     int retries = NUM_ASSOCIATION_ATTEMPTS, int retrySeconds = SECONDS_BETWEEN_RETRIES);
  int SendPart10File(int associationId, int applicationId, const char* file, unsigned& dimseStatus,
                     SCUStreamEditor* editor = nullptr);
  int SendNonPart10File(int associationId, int applicationId, const char* file, unsigned& dimseStatus,
                        SCUStreamEditor* editor = nullptr);
  int SendDicomMemStream(int applicationId, int associationId, const void* buffer, size_t length,
                         unsigned& dimseStatus, SCUStreamEditor* editor = nullptr);
  int SendDicomMessage(int associationId, int messageId, unsigned& dimseStatus);
  int ConstructDicomMessage(const char* name, int applicationId, int associationId, const void* buffer, size_t length,
                            SCUStreamEditor* editor, DICOM::MessageClose& message, int& transferSyntax);
  // The same message from a mapped DICOM file (the whole file mapped): built
  // as from memory. An unmapped mapping: MC_NULL_POINTER_PARM.
  int ConstructDicomMessageFromMemMap(const char* name, int applicationId, int associationId,
                                      const Platform::FileMapping& mapping, SCUStreamEditor* editor,
                                      DICOM::MessageClose& message, int& transferSyntax);
  static int GetOriginalTransferSyntax(int applicationId, const char* file, int& transferSyntax);
  static int ConverToOriginalTransferSyntax(int applicationId, const char* file, int currentSyntax,
                                            const char* output, int& originalSyntax);
  static int createPart10DICOMHeader(int applicationId, StudyDoc::XmlStudy& study, const void* storedHeader,
                                     uint32_t length, std::vector<unsigned char>& bytes, std::string& errorText);
  static int writePart10File(int applicationId, StudyDoc::XmlStudy& study, const void* storedHeader, uint32_t length,
                             const void* pixels, size_t pixelLength, std::vector<unsigned char>& bytes,
                             std::string& errorText, bool removePrivate);
  static int writePart10File(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* storedHeader,
                             uint32_t length, const void* pixels, size_t pixelLength, std::string& errorText,
                             bool removePrivate);
  static int writePart10File(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* component,
                             uint32_t length, std::string& errorText, bool removePrivate,
                             const SharedDynamicDecodeMgr& decoder);
  static int writeMFPart10FileFirstFrame(int applicationId, int fd, StudyDoc::XmlStudy& study, MFHeader& state,
                                         const void* storedHeader, uint32_t length, const void* frame,
                                         size_t frameLength, std::string& errorText, bool& hasTrailing,
                                         bool removePrivate);
  static int writeMFPart10FileFirstFrame(int applicationId, int fd, StudyDoc::XmlStudy& study, MFHeader& state,
                                         const void* component, uint32_t length, std::string& errorText,
                                         bool& hasTrailing, bool removePrivate, const SharedDynamicDecodeMgr& decoder);
  static int writeMFPart10FileInsertFrame(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* frame,
                                          size_t frameLength, MFHeader& state, std::string& errorText);
  static int writeMFPart10FileInsertFrame(int applicationId, int fd, StudyDoc::XmlStudy& study,
                                          const void* codedFrame, uint32_t length, MFHeader& state,
                                          std::string& errorText, const SharedDynamicDecodeMgr& decoder);
  static int writeTagsAfterPixelData(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* component,
                                     uint32_t length, std::string& errorText);
  static int writeTagsAfterPixelDataUsingCompressedHeader(int applicationId, int fd, StudyDoc::XmlStudy& study,
                                                          const void* storedHeader, uint32_t length,
                                                          std::string& errorText);
  static int WriteOriginalDicomTagsToFile(int applicationId, int fd, StudyDoc::XmlStudy& study,
                                          const void* codedImageHeader, uint32_t length);
  static uint64_t getTagsAfterPixelDataSize(uint64_t fileSize, uint64_t pixelOffset, uint32_t pixelLength,
                                            int transferSyntax = EXPLICIT_LITTLE_ENDIAN);

  ~dicomkit();
  dicomkit(const dicomkit&) = delete;
  dicomkit& operator=(const dicomkit&) = delete;

 private:
  dicomkit();
  int Init();
  int Fini();
  void InitTrSynUID2IdMap();
  void FiniTagFilter();

  struct PrivateFilter;

  AEList m_aeList;
  TagFilter m_tagFilter;
  std::unique_ptr<PrivateFilter> m_privateTagFilter;
  std::map<std::string, int> m_trSynUID2IdMap;
  bool m_started = false;

  static dicomkit* m_instance;
  static std::atomic<bool> m_overWriteAssociationInfo;  // set by the host, read by the workers
  static int m_nameCounter;
};

namespace DICOM {

// Owns one toolkit message id (-1 = none) and frees it when it goes.
class DICOMKIT_EXPORT MessageClose {
 public:
  explicit MessageClose(int messageId = -1) : m_messageId(messageId) {}
  ~MessageClose();
  MessageClose(const MessageClose&) = delete;
  MessageClose& operator=(const MessageClose&) = delete;

  int& Id() { return m_messageId; }
  bool HasMessage() const { return m_messageId != 0 && m_messageId != -1; }

 private:
  int m_messageId;
};

}  // namespace DICOM
