// The DICOM toolkit layer: the MC_ calls through which the DICOM library (and
// the handlers of its hosts) work with applications, associations, messages,
// items, files and DICOMDIRs, implemented over DCMTK.
//
// Everything is reached through int ids: application ids, association ids and
// one id space shared by messages, items, files and DICOMDIR records. Every
// call returns a status: MC_NORMAL_COMPLETION (1) on success, else one of the
// numbers below, whose text MC_Error_Message gives. No call throws. DCMTK's
// types never appear here.
//
// Threads: any thread may call; one message, item or file is used by one
// thread at a time, and one association by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dicomkit/DicomkitExport.h"
#include "vexelon/Transform/TransferSyntax.h"  // TRANSFER_SYNTAX, shared with the pixel conversion

typedef int MC_STATUS;

// Status numbers. The texts are those MC_Error_Message returns.
enum : int {
  MC_NORMAL_COMPLETION = 1,
  MC_ASSOCIATION_CLOSED = 4002,           // "Association closed"
  MC_ASSOCIATION_ABORTED = 4003,          // "Association aborted"
  MC_ASSOCIATION_REJECTED = 4004,         // "Association rejected"
  MC_BUFFER_TOO_SMALL = 4005,             // "Value too large for buffer"
  MC_CALLBACK_CANNOT_COMPLY = 4011,       // "Callback cannot comply with request"
  MC_EMPTY_VALUE = 4017,                  // "Attribute has no value yet"
  MC_INVALID_APPLICATION_ID = 4020,
  MC_INVALID_ASSOC_ID = 4021,
  MC_INVALID_MESSAGE_ID = 4022,
  MC_INVALID_FILE_ID = 4024,
  MC_NULL_POINTER_PARM = 4025,
  MC_INVALID_SERVICE_NAME = 4026,
  MC_INVALID_SERVICE_LIST_NAME = 4027,
  MC_INVALID_TRANSFER_SYNTAX = 4028,
  MC_LIBRARY_NOT_INITIALIZED = 4029,
  MC_INVALID_RECORD_TYPE = 4030,
  MC_ALREADY_REGISTERED = 4031,
  MC_SYSTEM_ERROR = 4032,
  MC_INVALID_VR_CODE = 4033,
  MC_INVALID_COMMAND = 4034,
  MC_NETWORK_ERROR = 4035,
  MC_INVALID_SYNTAX_LIST_NAME = 4036,
  MC_ATTRIBUTE_NOT_FOUND = 4037,
  MC_CONFIG_INFO_ERROR = 4038,
  MC_INVALID_PARAMETER = 4039,
  MC_INVALID_TAG = 4043,                  // "Tag parameter invalid"
  MC_INVALID_VALUE_FOR_VR = 4045,         // "Invalid value for this tag's VR"
  MC_NO_MORE_ATTRIBUTES = 4062,           // "Message has no more attributes"
  MC_NO_MORE_VALUES = 4063,               // "Attribute has no more values"
  MC_NOT_FOUND = 4067,                    // "Private block not found"
  MC_NULL_VALUE = 4071,                   // "Attribute's value is NULL"
  MC_DISK_WRITE_FAILURE = 4078,           // "System Error" (failed disk writes)
  MC_TIMEOUT = 4081,                      // "Timeout waiting for the partner"
  MC_VR_ALREADY_VALID = 4094,             // "Value Representation is already valid"
  MC_LIBRARY_ALREADY_INITIALIZED = 4095,  // "MC_Library_Initialization has already been called"
  MC_NEGOTIATION_ABORTED = 4115,          // "Connection aborted before the negotiation completed"
  MC_INVALID_MESSAGE_RECEIVED = 4116,
};

// Value representations, numbered as the toolkit numbers them.
enum MC_VR {
  MC_VR_AE = 0, MC_VR_AS, MC_VR_CS, MC_VR_DA, MC_VR_DS, MC_VR_DT, MC_VR_IS, MC_VR_LO,
  MC_VR_LT, MC_VR_PN, MC_VR_SH, MC_VR_ST, MC_VR_TM, MC_VR_UT, MC_VR_UI, MC_VR_SS,
  MC_VR_US, MC_VR_AT, MC_VR_SL, MC_VR_UL, MC_VR_FL, MC_VR_FD, MC_VR_UN, MC_VR_OB,
  MC_VR_OW, MC_VR_OL, MC_VR_OF, MC_VR_SQ,
};

// DIMSE command fields.
enum MC_COMMAND {
  C_STORE_RQ = 0x0001, C_STORE_RSP = 0x8001,
  C_GET_RQ = 0x0010, C_GET_RSP = 0x8010,
  C_FIND_RQ = 0x0020, C_FIND_RSP = 0x8020,
  C_MOVE_RQ = 0x0021, C_MOVE_RSP = 0x8021,
  C_ECHO_RQ = 0x0030, C_ECHO_RSP = 0x8030,
  N_EVENT_REPORT_RQ = 0x0100, N_EVENT_REPORT_RSP = 0x8100,
  N_GET_RQ = 0x0110, N_GET_RSP = 0x8110,
  N_SET_RQ = 0x0120, N_SET_RSP = 0x8120,
  N_ACTION_RQ = 0x0130, N_ACTION_RSP = 0x8130,
  N_CREATE_RQ = 0x0140, N_CREATE_RSP = 0x8140,
  N_DELETE_RQ = 0x0150, N_DELETE_RSP = 0x8150,
  C_CANCEL_RQ = 0x0FFF,
};

// Response statuses (DIMSE status words).
enum : unsigned {
  MC_RESPONSE_SUCCESS = 0x0000,
  MC_RESPONSE_PENDING = 0xFF00,
  MC_RESPONSE_OUT_OF_RESOURCES = 0xA700,
  MC_RESPONSE_CANNOT_UNDERSTAND = 0xC000,
  MC_RESPONSE_PROCESSING_FAILURE = 0x0110,
};

// Configuration parameters, one id space per value type.
enum StringParm { LOG_FILE = 0, TEMP_FILE_DIRECTORY = 35, LARGE_DATA_STORE = 60 };
// INACTIVITY_TIMEOUT: seconds a peer may stay silent while its next message
// is awaited: the response to a request sent, or an accepted association's
// next request (its first included). ASSOC_REPLY_TIMEOUT bounds the
// association's set-up and release, and each wait within a message.
enum IntParm { LARGE_DATA_SIZE = 8, TCPIP_LISTEN_PORT = 18, ASSOC_REPLY_TIMEOUT = 40, INACTIVITY_TIMEOUT = 41 };
enum LongParm {
  PDU_MAXIMUM_LENGTH = 0,
  CALLBACK_MIN_DATA_SIZE = 1,
  RECEIVE_MEMORY_TOTAL = 2,
  RECEIVE_PARSED_MAXIMUM = 3,
  // Bytes the spill files of all associations may hold on disk together;
  // 0 (the default): half of what the spill folder's file system has free.
  SPILL_FOLDER_TOTAL = 10,
};

// Log categories of MC_Set_Log_Destination: 0 errors, 1 warnings, 2 information,
// 3..11 trace levels T1..T9. Destination bits:
enum : int {
  MC_LOG_TO_FILE = 1,
  MC_LOG_TO_MEMORY = 2,  // the registered memory-log function
  MC_LOG_TO_SCREEN = 4,
  MC_LOG_OFF = 16,
};

// Data-callback types.
enum CALLBACK_TYPE {
  REQUEST_FOR_DATA = 300,
  REQUEST_FOR_DATA_LENGTH = 301,
  PROVIDING_DATA = 302,
  PROVIDING_DATA_LENGTH = 303,
  PROVIDING_OFFSET_TO_VALUE = 304,
  PROVIDING_MEDIA_DATA_LENGTH = 305,
};

// Association rejection reasons of MC_Reject_Association.
enum REJECT_REASON {
  PERMANENT_NO_REASON_GIVEN = 1,
  PERMANENT_CALLING_AE_TITLE_NOT_RECOGNIZED = 2,
  TRANSIENT_NO_REASON_GIVEN = 3,
};

// Association record of MC_Get_Association_Info.
struct MC_Assoc_Info {
  char RemoteApplicationTitle[65];
  char RemoteHostName[257];
  int Tcp_socket;
  char RemoteIPAddress[65];
  char LocalApplicationTitle[65];
  unsigned long LocalMaximumPDUSize;
  unsigned long RemoteMaximumPDUSize;
  int IsSecure;
};

// Data callback of MC_Register_Callback_Function (pixel data and other large
// values): (message id, tag, user data, callback type, length, data pointer,
// first flag, last flag).
typedef MC_STATUS (*MC_DataCallback)(int messageId, unsigned long tag, void* userInfo,
                                     CALLBACK_TYPE type, unsigned long* dataSize,
                                     void** dataBuffer, int isFirst, int* isLast);
// Value supplier of MC_Set_Value_From_Function: hands out the value in blocks.
typedef MC_STATUS (*MC_ValueSupplier)(int messageId, unsigned long tag, int isFirst,
                                      void* userInfo, int* dataSize, void** dataBuffer,
                                      int* isLast);
// Byte sink of MC_Write_File: (file name, user data, size, data, first, last).
typedef MC_STATUS (*MC_FileWriter)(char* fileName, void* userInfo, int dataSize,
                                   void* dataBuffer, int isFirst, int isLast);
// Byte sink of MC_Message_To_Stream: (message id, user data, size, data, first, last).
typedef MC_STATUS (*MC_StreamWriter)(int messageId, void* userInfo, int dataSize,
                                     void* dataBuffer, int isFirst, int isLast);
// Value consumer of MC_Get_Value_To_Function: receives the value in blocks
// (id, tag, user data, size, data, first flag, last flag).
typedef MC_STATUS (*MC_ValueConsumer)(int id, unsigned long tag, void* userInfo, int dataSize,
                                      void* dataBuffer, int isFirst, int isLast);
// Memory-log function: receives each log line meant for memory.
typedef void (*MC_MemoryLogFunction)(char* text);

// Secure sockets: the toolkit calls these four for a secure association.
// Connection type 1 is the accepting side, 0 the requesting side.
enum SS_STATUS { SS_NORMAL_COMPLETION = 0, SS_ERROR = 1, SS_TIMEOUT = 2, SS_SESSION_READ_ERROR = 3 };
struct SecureSocketFunctions {
  SS_STATUS (*SessionStart)(int socket, int connectionType, void* applicationContext,
                            void** securityContext);
  SS_STATUS (*Read)(void* securityContext, void* applicationContext, char* buffer,
                    unsigned long length, unsigned long* bytesRead, int timeout);
  SS_STATUS (*Write)(void* securityContext, void* applicationContext, char* buffer,
                     unsigned long length, unsigned long* bytesWritten, int timeout);
  void (*SessionShutdown)(void* securityContext, void* applicationContext);
  // Optional: bytes of the session already decrypted and waiting to be read.
  int (*Pending)(void* securityContext);
};

// The built-in configuration used when no configuration file is named.
struct MC_Configuration;
DICOMKIT_EXPORT const MC_Configuration* MC_Built_In_Configuration();

// ---- Library ----
// Starts the toolkit: with a configuration, from it; with null, from the file
// named by MC_Set_MergeINI (key = value lines for the parameters above).
DICOMKIT_EXPORT MC_STATUS MC_Library_Initialization(const MC_Configuration* configuration);
DICOMKIT_EXPORT MC_STATUS MC_Set_MergeINI(const char* path);
DICOMKIT_EXPORT MC_STATUS MC_Library_Release();
DICOMKIT_EXPORT const char* MC_Error_Message(MC_STATUS status);
DICOMKIT_EXPORT MC_STATUS MC_Register_MemoryLog_Function(MC_MemoryLogFunction function);
DICOMKIT_EXPORT MC_STATUS MC_Set_Log_Destination(int category, int destinations);
DICOMKIT_EXPORT MC_STATUS MC_Set_String_Config_Value(StringParm parameter, const char* value);
DICOMKIT_EXPORT MC_STATUS MC_Set_Int_Config_Value(IntParm parameter, int value);
DICOMKIT_EXPORT MC_STATUS MC_Set_Long_Config_Value(LongParm parameter, long value);
DICOMKIT_EXPORT MC_STATUS MC_Get_String_Config_Value(StringParm parameter, int size, char* value);
DICOMKIT_EXPORT MC_STATUS MC_Get_Int_Config_Value(IntParm parameter, int* value);
DICOMKIT_EXPORT MC_STATUS MC_Get_Long_Config_Value(LongParm parameter, long* value);

// ---- Applications, services and syntaxes ----
DICOMKIT_EXPORT MC_STATUS MC_Register_Application(int* applicationId, const char* aeTitle);
DICOMKIT_EXPORT MC_STATUS MC_Release_Application(int* applicationId);
DICOMKIT_EXPORT MC_STATUS MC_Register_Callback_Function(int applicationId, unsigned long tag,
                                                        void* userInfo, MC_DataCallback callback);
DICOMKIT_EXPORT MC_STATUS MC_NewSyntaxList(const char* name, const TRANSFER_SYNTAX* syntaxes);
DICOMKIT_EXPORT MC_STATUS MC_NewServiceFromUID(const char* serviceName, const char* sopClassUid,
                                               const char* syntaxListName, int flagB, int flagA);
DICOMKIT_EXPORT MC_STATUS MC_NewProposedServiceList(const char* listName, const char** serviceNames);
// The service name of a SOP Class UID ("STANDARD_ECHO", "MODALITY_WORKLIST_FIND",
// "STANDARD_CT", ...), and back.
DICOMKIT_EXPORT MC_STATUS MC_Get_MergeCOM_Service(const char* sopClassUid, char* serviceName, int size);
DICOMKIT_EXPORT MC_STATUS MC_Get_UID_From_MergeCOM_Service(const char* serviceName, char* uid, int size);
DICOMKIT_EXPORT MC_STATUS MC_Get_Transfer_Syntax_From_Enum(TRANSFER_SYNTAX syntax, char* uid, int size);
DICOMKIT_EXPORT MC_STATUS MC_Get_Enum_From_Transfer_Syntax(const char* uid, TRANSFER_SYNTAX* syntax);

// ---- Messages and items ----
DICOMKIT_EXPORT MC_STATUS MC_Open_Message(int* messageId, const char* serviceName, int command);
DICOMKIT_EXPORT MC_STATUS MC_Open_Empty_Message(int* messageId);
DICOMKIT_EXPORT MC_STATUS MC_Free_Message(int* messageId);
DICOMKIT_EXPORT MC_STATUS MC_Open_Empty_Item(int* itemId);
DICOMKIT_EXPORT MC_STATUS MC_Free_Item(int* itemId);
DICOMKIT_EXPORT MC_STATUS MC_Get_Message_Service(int messageId, const char** serviceName, int* command);
DICOMKIT_EXPORT MC_STATUS MC_Get_Message_Transfer_Syntax(int messageId, TRANSFER_SYNTAX* syntax);
DICOMKIT_EXPORT MC_STATUS MC_Set_Message_Transfer_Syntax(int messageId, TRANSFER_SYNTAX syntax);
DICOMKIT_EXPORT MC_STATUS MC_Get_Value_To_Int(int id, unsigned long tag, int* value);
DICOMKIT_EXPORT MC_STATUS MC_Get_Value_To_String(int id, unsigned long tag, int size, char* value);
DICOMKIT_EXPORT MC_STATUS MC_Get_Value_Count(int id, unsigned long tag, int* count);
DICOMKIT_EXPORT MC_STATUS MC_Set_Value_From_String(int id, unsigned long tag, const char* value);
DICOMKIT_EXPORT MC_STATUS MC_Set_Next_Value_From_String(int id, unsigned long tag, const char* value);
DICOMKIT_EXPORT MC_STATUS MC_Set_Value_From_Int(int id, unsigned long tag, int value);
DICOMKIT_EXPORT MC_STATUS MC_Set_Next_Value_From_Int(int id, unsigned long tag, int value);
DICOMKIT_EXPORT MC_STATUS MC_Set_Value_From_Function(int id, unsigned long tag, void* userInfo,
                                                     MC_ValueSupplier supplier);
DICOMKIT_EXPORT MC_STATUS MC_Delete_Attribute(int id, unsigned long tag);
// An item to fill and then attach to a sequence with MC_Set_(Next_)Value_From_Int;
// the name is not used.
DICOMKIT_EXPORT MC_STATUS MC_Open_Item(int* itemId, const char* itemName);

// The attribute walk of a message, file or item, in tag order (group 0002 of
// a file not included): tag, VR and number of values (of a sequence: its
// items). MC_NO_MORE_ATTRIBUTES after the last.
DICOMKIT_EXPORT MC_STATUS MC_Get_First_Attribute(int id, unsigned long* tag, MC_VR* vr, int* values);
DICOMKIT_EXPORT MC_STATUS MC_Get_Next_Attribute(int id, unsigned long* tag, MC_VR* vr, int* values);
// VR and value count of an attribute the object holds; MC_INVALID_TAG when it holds none.
DICOMKIT_EXPORT MC_STATUS MC_Get_Attribute_Info(int id, unsigned long tag, MC_VR* vr, int* values);
// Length of value number `valueNumber` (from 1) as text; of a binary value, its bytes.
DICOMKIT_EXPORT MC_STATUS MC_Get_Value_Length(int id, unsigned long tag, int valueNumber, unsigned long* length);
// Values one at a time: the MC_Get_Value_To_... calls give the first value
// and set the tag's cursor, the MC_Get_Next_Value_To_... calls the value after
// the one given last, MC_NO_MORE_VALUES past the end. On a sequence, the Int
// calls give item ids, valid until the message is freed.
DICOMKIT_EXPORT MC_STATUS MC_Get_Next_Value_To_String(int id, unsigned long tag, int size, char* value);
DICOMKIT_EXPORT MC_STATUS MC_Get_Next_Value_To_Int(int id, unsigned long tag, int* value);
DICOMKIT_EXPORT MC_STATUS MC_Get_Value_To_Float(int id, unsigned long tag, float* value);
DICOMKIT_EXPORT MC_STATUS MC_Get_Next_Value_To_Float(int id, unsigned long tag, float* value);
// A numeric value (US, SS, UL, SL, FL, FD, AT) in its own width and host byte
// order; MC_BUFFER_TOO_SMALL when `size` is less than that width.
DICOMKIT_EXPORT MC_STATUS MC_Get_Value(int id, unsigned long tag, int size, void* value);
DICOMKIT_EXPORT MC_STATUS MC_Get_Next_Value(int id, unsigned long tag, int size, void* value);
// A binary value (OB, OW, UN) handed to `consumer` in blocks, the last marked
// last (an empty value as one empty block); a status other than success from
// the consumer ends the reading and is returned.
DICOMKIT_EXPORT MC_STATUS MC_Get_Value_To_Function(int id, unsigned long tag, void* userInfo,
                                                   MC_ValueConsumer consumer);
DICOMKIT_EXPORT MC_STATUS MC_Set_Value_From_ULongInt(int id, unsigned long tag, unsigned long value);
// The attribute with one null (empty) value / a null value appended.
DICOMKIT_EXPORT MC_STATUS MC_Set_Value_To_NULL(int id, unsigned long tag);
DICOMKIT_EXPORT MC_STATUS MC_Set_Next_Value_To_NULL(int id, unsigned long tag);
// The attribute without a value, unless the object already holds it.
DICOMKIT_EXPORT MC_STATUS MC_Add_Standard_Attribute(int id, unsigned long tag);
// Private attributes: element byte ee of the block that private creator
// `creator` reserved in group `group`.
DICOMKIT_EXPORT MC_STATUS MC_Add_Private_Block(int id, const char* creator, unsigned short group);
DICOMKIT_EXPORT MC_STATUS MC_Delete_Private_Block(int id, const char* creator, unsigned short group);
DICOMKIT_EXPORT MC_STATUS MC_Add_Private_Attribute(int id, const char* creator, unsigned short group,
                                                   unsigned char element, MC_VR vr);
DICOMKIT_EXPORT MC_STATUS MC_Set_pValue_From_String(int id, const char* creator, unsigned short group,
                                                    unsigned char element, const char* value);
DICOMKIT_EXPORT MC_STATUS MC_Get_pValue_To_String(int id, const char* creator, unsigned short group,
                                                  unsigned char element, int size, char* value);
DICOMKIT_EXPORT MC_STATUS MC_Set_pValue_Representation(int id, const char* creator, unsigned short group,
                                                       unsigned char element, MC_VR vr);
// MC_NORMAL_COMPLETION with the VR when the private attribute exists, MC_NOT_FOUND when not.
DICOMKIT_EXPORT MC_STATUS MC_Get_pAttribute_Info(int id, const char* creator, unsigned short group,
                                                 unsigned char element, MC_VR* vr);

// ---- Files ----
DICOMKIT_EXPORT MC_STATUS MC_Create_Empty_File(int* fileId, const char* fileName);
DICOMKIT_EXPORT MC_STATUS MC_Free_File(int* fileId);
// Reads the file that a file object was created for, up to the first
// attribute at or above `tag` (0x7FE0000F: everything before the pixel
// data). Values longer than 4 KiB stay in the file and are read from it when
// asked for, so the file must stay until the object is freed. A file whose
// sequences nest deeper than kMaximumFileNesting levels is refused
// (MC_INVALID_MESSAGE_RECEIVED), as is one DCMTK cannot read.
DICOMKIT_EXPORT MC_STATUS MC_Open_File_Upto_Tag(int applicationId, int fileId, unsigned long tag);
// Reads the whole file; values longer than 4 KiB (the pixel data) stay in the
// file and are read from it in pieces when the object is written or sent.
DICOMKIT_EXPORT MC_STATUS MC_Open_File(int applicationId, int fileId);
// The same from a DICOM file held in memory (with or without its Part-10
// header): the bytes are copied into a temporary file owned by the object.
DICOMKIT_EXPORT MC_STATUS MC_Open_File_From_Buffer(int applicationId, int fileId, const void* data,
                                                   size_t length);
// Reader of a file pulled through a call-back (MC_Open_File_Bypass_OBOW): each
// call hands the next piece in *dataBuffer / *dataSize, valid until the next
// call; *isLast set on the piece that ends the file. Any status other than
// MC_NORMAL_COMPLETION ends the read with it.
typedef MC_STATUS (*MC_FileReader)(char* fileName, void* userInfo, int* dataSize, void** dataBuffer, int isFirst,
                                   int* isLast);
// Reads the whole file of a file object through `reader`, leaving OB and OW
// values (and any other longer than 4 KiB) unread: they are skipped in the
// pieces, and read from the file the object is named after only if asked for.
// The file's nesting is checked as MC_Open_File_Upto_Tag checks it.
DICOMKIT_EXPORT MC_STATUS MC_Open_File_Bypass_OBOW(int applicationId, int fileId, void* userInfo,
                                                   MC_FileReader reader);
// Moves a reader's next piece `bytes` further on than where it would have
// started, past bytes the read skips (a long value left unread); answers
// in *skipped how many it moved (fewer at the end of the file).
typedef MC_STATUS (*MC_FileSkipper)(void* userInfo, uint64_t bytes, uint64_t* skipped);
// A file the caller holds open while it is read and sent, as it was when it
// was opened: its length and the times of its last data and inode changes
// (Platform::FileLengthAndModified's); and the bytes of
// its start the caller has read already (a sender's first window), if any:
// `startLength` bytes at `start`, which must stay as they are until the
// reader is first asked for a piece. The toolkit takes them from there in
// place of reading them again.
struct MC_HeldFile {
  int fd = -1;
  uint64_t length = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  const void* start = nullptr;
  uint64_t startLength = 0;
};
// True while the file open as `held.fd` is as it was when it was opened:
// its length and its last data and inode changes as they were, or, where
// the times moved, every byte read from it through MC_Held_File_Read still
// reads the same (the times are the cue to look; ordinary tools move the
// inode change time without touching a byte: a hard link, chmod or chown to
// the same value, an extended attribute, touch -a, a rename within the
// folder). False with errno ESTALE when its length moved or a byte read
// from it changed, or when its times moved and not every read of it was
// recorded (none since MC_Held_File_Opened); else the errno of the look
// that failed. The inode change time moves with every write, also one whose
// modification time is set back after it.
DICOMKIT_EXPORT bool MC_Held_File_Unchanged(const MC_HeldFile& held);
// Starts the record of what is read from the file as `held` was opened,
// through `held.fd`: the record of that holder alone (another holder of the
// same file keeps its own), kept until MC_Held_File_Closed or until
// `held.fd` is opened anew, never dropped for want of room.
DICOMKIT_EXPORT void MC_Held_File_Opened(const MC_HeldFile& held);
// Ends the record of `held.fd`; called before the descriptor is closed.
DICOMKIT_EXPORT void MC_Held_File_Closed(const MC_HeldFile& held);
// Records `count` bytes read from the file at `offset` (as they were read,
// at `bytes`), then answers as MC_Held_File_Unchanged.
DICOMKIT_EXPORT bool MC_Held_File_Read(const MC_HeldFile& held, uint64_t offset, const void* bytes, uint64_t count);
// MC_Open_File_Bypass_OBOW for a file the caller holds open as `held`, with
// a reader that moves past skipped bytes without handing them over (the
// values left unread are not read while the file is parsed): its nesting is
// measured in the bytes the caller holds and, past them, through the
// descriptor (a deflated file is inflated from them the same way), and the values
// left unread are read later through a duplicate of it, never through the
// file's name (another file renamed over the name is not read, nor
// measured in its place), and every read of them is checked with
// MC_Held_File_Unchanged. A value the file no longer holds as it was is not
// read: a message sent with it is refused (MC_Send_Request_Message fails,
// the log names the file, and nothing more of the message goes onto the
// association, so the peer never completes it).
DICOMKIT_EXPORT MC_STATUS MC_Open_File_Bypass_OBOW_Held(int applicationId, int fileId, void* userInfo,
                                                        MC_FileReader reader, MC_FileSkipper skipper,
                                                        const MC_HeldFile& held);
// The same up to the first attribute at or above `tag`; `offset` receives the
// file offset at which the reading stopped (of that attribute's header).
DICOMKIT_EXPORT MC_STATUS MC_Open_File_Upto_Tag(int applicationId, int fileId, void* userInfo, unsigned long tag,
                                                long* offset, MC_FileReader reader, MC_FileSkipper skipper,
                                                const MC_HeldFile& held);
// The same through a reader alone, as MC_Open_File_Bypass_OBOW reads: the
// values left unread are read later from the file the object is named after.
DICOMKIT_EXPORT MC_STATUS MC_Open_File_Upto_Tag(int applicationId, int fileId, void* userInfo, unsigned long tag,
                                                long* offset, MC_FileReader reader);
// Where the file last read by MC_Open_File_Bypass_OBOW into `id` (a file, or
// the message made of it) holds the value of its top-level native pixel-data
// element: the value's first byte and its length, the element's own (a
// nested pixel-data element, an icon's, is never it, whatever the order of
// the file). MC_NOT_FOUND when it has none, the value was short enough to be
// read with the rest, or the data set is deflated or encapsulated. When the
// element is emptied and its value handed over by a data call-back, the
// bytes handed over are taken to be the file's: OB or OW as the file has
// it, words in the file's byte order.
DICOMKIT_EXPORT MC_STATUS MC_Get_Pixel_Value_Place(int id, uint64_t* offset, uint64_t* length);
// A data call-back for one message's pixel data (0x7FE00010 only), asked
// before its application's when the message is sent; null removes it.
DICOMKIT_EXPORT MC_STATUS MC_Register_Message_Callback(int messageId, unsigned long tag, void* userInfo,
                                                       MC_DataCallback callback);
// The bytes the attributes of `id` from `startTag` to `endTag` take when
// encoded in `syntax` (headers included).
DICOMKIT_EXPORT MC_STATUS MC_Get_Stream_Length(int id, unsigned long startTag, unsigned long endTag,
                                               TRANSFER_SYNTAX syntax, unsigned long* length);
// Turns a file object into a message (same id); its meta group stays with it.
DICOMKIT_EXPORT MC_STATUS MC_File_To_Message(int fileId);
// A copy of a message or file whose data set is encoded in `syntax` (pixel
// data compressed or decompressed as needed; RLE through DCMTK's codecs).
DICOMKIT_EXPORT MC_STATUS MC_Duplicate_Message(int sourceId, int* copyId, TRANSFER_SYNTAX syntax);
// Turns a message into a file object of the given name (same id).
DICOMKIT_EXPORT MC_STATUS MC_Message_To_File(int messageId, const char* fileName);
// Writes the file: 128-byte preamble, "DICM", the meta group (0002), then the
// data set of a file made from a message, in blocks through `writer`.
DICOMKIT_EXPORT MC_STATUS MC_Write_File(int fileId, int reserved, void* userInfo, MC_FileWriter writer);
// Writes the data-set attributes with startTag <= tag <= endTag in the given syntax.
DICOMKIT_EXPORT MC_STATUS MC_Message_To_Stream(int messageId, unsigned long startTag, unsigned long endTag,
                                               TRANSFER_SYNTAX syntax, void* userInfo, MC_StreamWriter writer);
// Length in bytes of the pixel-data value of a message (0 when it has none).
DICOMKIT_EXPORT MC_STATUS MC_Get_Pixel_Data_Length(int messageId, uint64_t* length);

// ---- Associations ----
DICOMKIT_EXPORT MC_STATUS MC_Wait_For_Association(const char* serviceListName, int timeoutSeconds,
                                                  int* applicationId, int* associationId);
DICOMKIT_EXPORT MC_STATUS MC_Wait_For_Secure_Association(const char* serviceListName, int timeoutSeconds,
                                                         int* applicationId, int* associationId,
                                                         const SecureSocketFunctions* functions,
                                                         void* applicationContext);
DICOMKIT_EXPORT MC_STATUS MC_Get_Association_Info(int associationId, MC_Assoc_Info* info);
DICOMKIT_EXPORT MC_STATUS MC_Accept_Association(int associationId);
DICOMKIT_EXPORT MC_STATUS MC_Reject_Association(int associationId, int reason);
DICOMKIT_EXPORT MC_STATUS MC_Abort_Association(int* associationId);
DICOMKIT_EXPORT MC_STATUS MC_Read_Message(int associationId, int timeoutSeconds, int* messageId,
                                          const char** serviceName, int* command);
DICOMKIT_EXPORT MC_STATUS MC_Send_Response_Message(int associationId, unsigned responseStatus,
                                                   int messageId);

// ---- Associations this process requests ----
// Proposes one presentation context per service of the list (with the
// service's syntaxes) to the peer at host:port. MC_ASSOCIATION_REJECTED when
// the peer refuses it or accepts no context, MC_NETWORK_ERROR when it cannot
// be reached.
DICOMKIT_EXPORT MC_STATUS MC_Open_Association(int applicationId, int* associationId, const char* remoteAE,
                                              int* port, const char* host, const char* serviceListName);
// The library's own addition to the toolkit's calls: MC_Open_Association for
// a caller that says which classes it will send. When the list's contexts do
// not all fit one request (128 presentation contexts), the request proposes
// whole services in this order as far as they fit: the list's services for
// `sopClasses` (SOP Class UIDs, the array ended by a null pointer; null for
// none), then its Verification service, then the others in list order. A
// list that fits is proposed whole. Sending a class the association did not
// propose is refused by name (MC_INVALID_SERVICE_LIST_NAME).
DICOMKIT_EXPORT MC_STATUS MC_Open_Association_For_Classes(int applicationId, int* associationId,
                                                          const char* remoteAE, int* port, const char* host,
                                                          const char* serviceListName,
                                                          const char* const* sopClasses);
// Releases the association (aborted when the release fails); the id is gone either way.
DICOMKIT_EXPORT MC_STATUS MC_Close_Association(int* associationId);
// The service and DIMSE command a message goes out as.
DICOMKIT_EXPORT MC_STATUS MC_Set_Service_Command(int messageId, const char* serviceName, int command);
// Sends a request (C-ECHO, C-STORE, C-FIND, N-SET) on the accepted context of
// its service, preferring the one that accepted the message's syntax. The
// message's Affected / Requested SOP Instance UID (0000,1000 / 0000,1001) go
// into the command set. Responses come from MC_Read_Message, their status as
// (0000,0900).
DICOMKIT_EXPORT MC_STATUS MC_Send_Request_Message(int associationId, int messageId);
// C-CANCEL of the last request sent on the association.
DICOMKIT_EXPORT MC_STATUS MC_Send_Cancel_Request(int associationId);

// ---- DICOMDIR ----
DICOMKIT_EXPORT MC_STATUS MC_DDH_Create(const char* path, const char* fileSetId, int templateId,
                                        int* directoryId);
// Adds a record of type recordType ("PATIENT", "STUDY", "SERIES", "IMAGE", ...)
// below the directory (parentId = directory id) or below a record.
DICOMKIT_EXPORT MC_STATUS MC_DDH_Add_Record(int parentId, const char* recordType, int* recordId);
// Copies the listed attributes (zero-terminated) of an item or message into a record.
DICOMKIT_EXPORT MC_STATUS MC_DDH_Copy_Values(int sourceId, int recordId, const unsigned long* tags);
DICOMKIT_EXPORT MC_STATUS MC_DDH_Delete_Record(int recordId);
DICOMKIT_EXPORT MC_STATUS MC_DDH_Update(int directoryId);
