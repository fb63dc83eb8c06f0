// The toolkit layer's process-wide state: configuration, applications,
// service and syntax lists, and the id tables of objects and associations.
// Private to the layer; the only place that names DCMTK types besides the
// layer's own sources.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmdata/dcdicdir.h>
#include <dcmtk/dcmnet/assoc.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dicomkit/Toolkit/Internals/DataSetReception.h"
#include "dicomkit/Toolkit/McToolkit.h"
#include "dicomkit/Toolkit/ReceiveLimits.h"

struct MC_Configuration {
  int listenPort;
  long maximumPdu;
};

namespace Toolkit {

struct SupplierRecord;

// A temporary file that belongs to an object or a scope: removed when its
// owner goes, whichever way it goes (freed by its id, dropped at library
// release, replaced by another file, or a failed read), unless kept.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { Remove(); }
  // Takes the file at `path` over, removing the one held before.
  TemporaryFile& operator=(const std::string& path) {
    Remove();
    path_ = path;
    return *this;
  }
  bool empty() const { return path_.empty(); }
  const char* c_str() const { return path_.c_str(); }
  const std::string& Path() const { return path_; }
  // The file stays; its path goes to the caller.
  std::string Keep() { return std::exchange(path_, std::string()); }
  void Remove() {
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::string path_;
};

// Where a file read through a reader call-back holds its top-level native
// pixel-data value (MC_Open_File_Bypass_OBOW): the value's offset and
// length, its VR and the byte order of its words.
struct PixelValuePlace {
  uint64_t offset = 0;
  uint64_t length = 0;
  DcmEVR vr = EVR_OW;
  E_ByteOrder byteOrder = EBO_LittleEndian;
  bool known = false;
};

// A message, item, file, DICOMDIR or directory record.
struct Object {
  enum Kind { MESSAGE, ITEM, FILE, DIRECTORY, RECORD };
  Kind kind = MESSAGE;
  // Messages, items and files: the file format (meta group + data set).
  std::unique_ptr<DcmFileFormat> format;
  std::string serviceName;
  int command = 0;
  TRANSFER_SYNTAX syntax = IMPLICIT_LITTLE_ENDIAN;
  std::string fileName;      // files
  // The data call-back that supplies this message's pixel data when it is
  // sent (before the application's own), and its user data.
  MC_DataCallback pixelSource = nullptr;
  void* pixelSourceUserInfo = nullptr;
  PixelValuePlace pixelPlace;  // files read through a reader call-back, and the messages made of them
  // A stream write of this message's pixel data is under way (its blocks go
  // to a call-back that may write other parts of the message meanwhile).
  bool pixelsBeingWritten = false;
  // A received C-STORE whose pixel data wait for the application's call-back
  // until the message is stored (the handler classes' road): its
  // application, else 0.
  int pixelHandOverApplication = 0;
  // A received request's command fields a handler checks against its data
  // set: (0000,0002) and (0000,1000), read as the message's group 0000.
  std::unique_ptr<DcmItem> commandFields;
  // A received message's parsed form, counted against the receive's memory
  // total for as long as the message lives.
  HeldMemory parsedForm;
  TemporaryFile receivedFile;  // the copy of a file opened from a buffer, removed with the object (a received
                               // data set's spill file has no name: its values' readers hold it)
  // Sequence attributes of items whose values are item ids, resolved when copied.
  std::map<uint32_t, std::vector<int>> itemReferences;
  // DICOMDIRs.
  std::unique_ptr<DcmDicomDir> directory;
  // Directory records (owned by their directory's tree).
  DcmDirectoryRecord* record = nullptr;
  DcmItem* recordParent = nullptr;
  int directoryId = 0;

  // An item of a sequence inside another object's data set (an item id
  // handed out for a sequence value): found again through its parent, the
  // sequence tag and its position on every use, so that it never outlives
  // the item it names. Null for objects with data of their own.
  std::shared_ptr<Object> viewParent;
  uint32_t viewTag = 0;
  unsigned long viewIndex = 0;
  // Ids of the item views made on this object, freed with it; by (tag, position).
  std::map<std::pair<uint32_t, unsigned long>, int> views;
  // The attribute walk: the element handed out last (null before the first).
  DcmObject* walkPosition = nullptr;
  // The next value position of MC_Get_Next_Value_... per tag.
  std::map<uint32_t, unsigned long> nextValue;

  DcmItem* Values(uint32_t tag);  // the meta group for group 0002, else the data set
  DcmItem* DataSet();
};

struct Service {
  std::string name;
  std::string sopClassUid;
  std::string syntaxList;
};

struct Application {
  std::string aeTitle;
  MC_DataCallback callback = nullptr;
  void* callbackUserInfo = nullptr;
};

struct Association;

class State {
 public:
  static State& Get();

  // The state lock guards the tables below. It is recursive because its own
  // helpers (Find, Add) take it and are also called with it held, where a
  // lookup and an addition must be one step (an item view is found or made
  // once per position, MC_Get_Value_To_Int of a sequence).
  //
  // Lock order of the layer, outermost first; a thread holding one lock takes
  // only those after it:
  //   1. the network's accept lock (Network.cpp),
  //   2. an association's own lock (Association::mutex),
  //   3. this state lock,
  //   4. the network's receive lock (DCMTK's negotiation),
  //   5. the log lock below, held around nothing else.
  // The state lock is taken last but for these two: a reader holding its
  // association looks services up and adds messages under it, so whoever
  // holds the state lock never waits for an association.
  std::recursive_mutex mutex;
  bool initialized = false;
  std::string iniPath;

  // Configuration values.
  std::string logFile;
  std::string tempDirectory;
  std::string largeDataStore = "MEM";
  int largeDataSize = 200;
  int listenPort = 104;
  int replyTimeout = 30;
  int inactivityTimeout = kDefaultInactivitySeconds;
  long maximumPdu = 16384;
  long callbackMinimum = 0;
  long receiveMemoryTotal = static_cast<long>(kDefaultReceiveMemoryTotalBytes);
  long receiveParsedMaximum = static_cast<long>(kDefaultParsedDataSetBytes);
  long spillFolderTotal = 0;  // 0: a share of the free space (SpillFile.h)

  // The log settings have a lock of their own: DCMTK's log calls in with its
  // own locks held, so this one is taken last and held around nothing else.
  std::mutex logMutex;
  MC_MemoryLogFunction memoryLog = nullptr;
  int logDestinations[12] = {};

  std::map<int, Application> applications;
  std::map<std::string, std::vector<TRANSFER_SYNTAX>> syntaxLists;
  std::map<std::string, Service> services;                         // by service name
  // List name -> its services as they were defined when the list was made:
  // a service name defined again later for another list (with another
  // syntax list) leaves the lists made before as they were.
  std::map<std::string, std::vector<Service>> serviceLists;

  std::map<int, std::shared_ptr<Object>> objects;
  std::map<int, std::shared_ptr<Association>> associations;
  int nextApplicationId = 1;
  int nextObjectId = 1;
  int nextAssociationId = 1;

  std::shared_ptr<Object> Find(int id);
  std::shared_ptr<Object> Find(int id, Object::Kind kind);
  int Add(std::shared_ptr<Object> object);
  std::shared_ptr<Association> FindAssociation(int id);

  // Service of a SOP class UID (registered ones first, then the built-in table).
  const Service* ServiceOfUid(const std::string& uid);
  const Service* ServiceNamed(const std::string& name);

  void Reset();
};

// A copy of an item's values with the items its sequence attributes refer
// to (by id) copied in; null with the status when one cannot be had.
DcmItem* CopyItem(State& state, Object& item, int depth, MC_STATUS* status);
// Drops the ids of the item views made on an object (and on them), under the
// state's lock.
void EraseViews(State& state, Object& object);

// Transfer-syntax id <-> DCMTK's transfer syntax.
E_TransferSyntax ToDcmtk(TRANSFER_SYNTAX syntax);
TRANSFER_SYNTAX FromUid(const std::string& uid);
const char* UidOf(TRANSFER_SYNTAX syntax);
DcmEVR ToDcmtkVR(MC_VR vr);
bool FromDcmtkVR(DcmEVR evr, MC_VR* vr);
DcmTagKey ToTagKey(unsigned long tag);

// The pixel-data codecs the layer converts with (RLE, both ways), registered
// with DCMTK on first use.
void RegisterCodecs();

// The built-in service-name table (SOP class UID -> service name) and the
// start-up lists built from it.
void InstallBuiltInServices(State& state);
// Dictionary entries of the library's private block (creator "CALPENO", group 0073).
void InstallPrivateDictionary();
// DCMTK's log into the categories and destinations of MC_Set_Log_Destination.
void InstallLogForwarding();
void ApplyLogLevel();

// Network side (Network.cpp): dropped at library release.
void ReleaseNetwork();
void ReleaseAssociation(Association& association);
// The same for an association this side requested, bounded in time.
void AbortRequestorAssociation(Association& association);

}  // namespace Toolkit
