// dicomkit: start-up, settings, applications, service lists and filters.
#include "dicomkit/dicomkit.h"

#include <ace/Guard_T.h>
#include <ace/Object_Manager.h>
#include <ace/Thread_Mutex.h>
#include <boost/regex.hpp>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "basekit/OS/OSFile.h"
#include "platform/Log.h"

namespace {
// ACE priorities are single bits; this one lies just above LM_EMERGENCY (1024), so the toolkit's
// text can be masked apart from the library's own messages.
const ACE_Log_Priority LM_TOOLKIT_TEXT = static_cast<ACE_Log_Priority>(2048);
}

// Defined here rather than in the header, so users of the header need no boost. Code that destroys
// the unique_ptr to it must see this definition, which is why the destructor also lives in this
// file.
struct dicomkit::PrivateFilter {
  // Keyed by the private group number; a creator passes when one of its group's patterns matches.
  std::map<uint16_t, std::vector<boost::regex>> patterns;
};

dicomkit* dicomkit::m_instance = nullptr;
// m_instance as other threads may read it without the lock.
static std::atomic<dicomkit*> g_published{nullptr};
std::atomic<bool> dicomkit::m_overWriteAssociationInfo{false};
int dicomkit::m_nameCounter = 0;

// The toolkit's log text from "MC3" on, at priority 2048.
static void MemoryLogCallback(char* text) {
  if (!text) return;
  // Whatever precedes the marker is dropped; text without the marker is logged whole.
  const char* from = strstr(text, "MC3");
  CALPENO_LOG_ID(1610, LM_TOOLKIT_TEXT, "%C\n", from ? from : text);
}

dicomkit* dicomkit::instance() {
  // Fast path without the lock. The acquire load pairs with the release store below, so a thread
  // that sees the pointer also sees the finished object behind it.
  if (dicomkit* published = g_published.load(std::memory_order_acquire)) return published;
  // ACE's singleton lock is a fresh lock on every call until ACE::init has
  // run, which a host need not do: the lock is the library's own.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  // Checked again under the lock: a thread that waited while another built the object must take
  // that one, not start the toolkit twice.
  if (!m_instance) {
    // Held by a unique_ptr until the start is known to have worked. On failure the object is
    // destroyed on return, and its destructor skips Fini because m_started is false.
    std::unique_ptr<dicomkit> created(new dicomkit);
    // A toolkit that does not start leaves the library refusing work; the
    // host process goes on (the next call tries again).
    if (!created->m_started) return nullptr;
    m_instance = created.release();
    g_published.store(m_instance, std::memory_order_release);
  }
  return m_instance;
}

void dicomkit::Release() {
  // Withdrawn before the delete, so the fast path of instance() stops handing out the object. A
  // later instance() call starts the toolkit afresh.
  g_published.store(nullptr, std::memory_order_release);
  delete m_instance;
  m_instance = nullptr;
}

// The filter object has to exist before Init runs, because Init fills its patterns.
dicomkit::dicomkit() : m_privateTagFilter(new PrivateFilter) { m_started = Init() == 0; }

dicomkit::~dicomkit() {
  // Comes before the clearing below, since Fini still needs the ids in m_aeList and the filter
  // object.
  if (m_started) Fini();
  m_trSynUID2IdMap.clear();
  m_privateTagFilter.reset();
  m_tagFilter.clear();
  m_aeList.clear();
}

int dicomkit::Init() {
  // "Merge.ini" beside the host program names the toolkit's configuration.
  ACE_CString folder = Calpeno::GetExecutablePath(true);
  ACE_CString path;
  // With no folder the path stays empty, which selects the built-in configuration below. A folder
  // "/opt/app" gives "/opt/app/Merge.ini".
  if (!folder.empty()) {
    path = folder;
    if (path[path.length() - 1] != '/') path += "/";
    path += "Merge.ini";
  }
  struct stat info;
  MC_STATUS status;
  // The file is optional: when stat cannot find it, the configuration linked into the program is
  // used.
  if (path.empty() || stat(path.c_str(), &info) != 0) {
    CALPENO_LOG(LM_DEBUG, "dicomkit::Init: Load the MergeCOM3 from the static build in MergeCOM3 configuration.\n");
    status = MC_Library_Initialization(MC_Built_In_Configuration());
  } else {
    CALPENO_LOG(LM_DEBUG,
                "dicomkit::Init: Dynamically load the MergeCOM3 from the MergeCOM3 configuration files.\n");
    // The file must be named before initialization, which then gets null instead of the built-in
    // configuration. If naming it fails, its status falls through to the common error check.
    status = MC_Set_MergeINI(path.c_str());
    if (status == MC_NORMAL_COMPLETION) status = MC_Library_Initialization(nullptr);
  }
  // An already initialized toolkit counts as a successful start: its log routing is left as it
  // was, but the tables below are still filled.
  if (status != MC_LIBRARY_ALREADY_INITIALIZED) {
    if (status != MC_NORMAL_COMPLETION) {
      CALPENO_LOG_ID(1600, LM_ERROR, "dicomkit::Init: Unable to initialize the DICOM library. Merge Error: %C\n",
                     MC_Error_Message(status));
      return -1;
    }
    MC_Register_MemoryLog_Function(MemoryLogCallback);
    // Silences all twelve categories first. Category 0 is switched on again afterwards, so the
    // order matters; its text then reaches MemoryLogCallback.
    for (int category = 0; category < 12; ++category) SetMergeTraceLevel(category, MC_LOG_OFF);
    MC_Set_Log_Destination(0, MC_LOG_TO_MEMORY);
  }
  InitPrivateTagFilter();
  InitTrSynUID2IdMap();
  return 0;
}

int dicomkit::Fini() {
  for (auto& entry : m_aeList) {
    // The toolkit takes the id by pointer, so it gets a copy and the list entry stays unchanged.
    // Applications are released before the library they belong to.
    int id = entry.second;
    MC_Release_Application(&id);
  }
  const MC_STATUS status = MC_Library_Release();
  // A failed release returns before the filters are emptied; the destructor ignores this result
  // and clears them itself.
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG_ID(1602, LM_WARNING, "dicomkit::Fini: Unable to release the DICOM library. Merge Error: %C\n",
                   MC_Error_Message(status));
    return -1;
  }
  FiniTagFilter();
  return 0;
}

void dicomkit::FiniTagFilter() {
  m_tagFilter.clear();
  // Only the patterns go, not the object holding them, so IsPrivateCreatorAllowed can still be
  // called and answers false for every group.
  m_privateTagFilter->patterns.clear();
}

void dicomkit::SetLogDestination(const ACE_CString& path) {
  // An empty path leaves the configured log file as it is.
  if (!path.empty()) MC_Set_String_Config_Value(LOG_FILE, path.c_str());
}

void dicomkit::SetMergeTraceLevel(int category, int destinationMask) {
  // Categories run from 0 to 11; others are ignored without a message.
  if (category < 0 || category > 11) return;
  MC_Set_Log_Destination(category, destinationMask);
}

void dicomkit::SetSCPPort(int port) { MC_Set_Int_Config_Value(TCPIP_LISTEN_PORT, port); }

// The flag is static: it can be set before the toolkit starts, and Release does not reset it.
void dicomkit::SetOverWriteAssociationInfo(bool overwrite) { m_overWriteAssociationInfo = overwrite; }

void dicomkit::SetMergeLibraryMinimumCallbackDataSize(long size) {
  const MC_STATUS status = MC_Set_Long_Config_Value(CALLBACK_MIN_DATA_SIZE, size);
  if (status != MC_NORMAL_COMPLETION)
    CALPENO_LOG(LM_ERROR,
                "dicomkit::SetMergeLibraryMinimumCallbackDataSize: Unable set the minimum size for the pixel data "
                "callback. Merge Error: %C\n",
                MC_Error_Message(status));
  // Logs the requested size whether or not the toolkit accepted it; the cast matches the %d in the
  // format.
  CALPENO_LOG(LM_DEBUG,
              "dicomkit::SetMergeLibraryMinimumCallbackDataSize: Minimum data size to trigger MERGE library "
              "callback processing: %d\n",
              static_cast<int>(size));
}

void dicomkit::SetMergeLibraryMaximumPduDataSize(long size) {
  const MC_STATUS status = MC_Set_Long_Config_Value(PDU_MAXIMUM_LENGTH, size);
  if (status != MC_NORMAL_COMPLETION)
    CALPENO_LOG_ID(5405, LM_ERROR,
                   "dicomkit::SetMergeLibraryMaximumPduDataSize: Unable set the maximum PDU size. Merge Error: %C\n",
                   MC_Error_Message(status));
  CALPENO_LOG(LM_DEBUG, "dicomkit::SetMergeLibraryMaximumPduDataSize: Max PDU size set to: %d\n",
              static_cast<int>(size));
}

void dicomkit::SetLargeDataStoreInFile(int largeDataSize, const ACE_CString& temporaryDirectory) {
  // The three settings are made independently: a failure is logged and the next one is still
  // tried.
  MC_STATUS status = MC_Set_String_Config_Value(LARGE_DATA_STORE, "FILE");
  if (status != MC_NORMAL_COMPLETION)
    CALPENO_LOG(LM_ERROR, "dicomkit::SetLargeDataStoreInFile: Unable set FILE as the large data store. Merge Error: %C\n",
                MC_Error_Message(status));
  status = MC_Set_Int_Config_Value(LARGE_DATA_SIZE, largeDataSize);
  if (status != MC_NORMAL_COMPLETION)
    CALPENO_LOG(LM_ERROR, "dicomkit::SetLargeDataStoreInFile: Unable set the large data size. Merge Error: %C\n",
                MC_Error_Message(status));
  status = MC_Set_String_Config_Value(TEMP_FILE_DIRECTORY, temporaryDirectory.c_str());
  if (status != MC_NORMAL_COMPLETION)
    CALPENO_LOG(LM_ERROR, "dicomkit::SetLargeDataStoreInFile: Unable set the temp file directory. Merge Error: %C\n",
                MC_Error_Message(status));
  CALPENO_LOG(LM_DEBUG, "dicomkit::SetLargeDataStoreInFile with temp directory %C and largeDataSize: %d\n",
              temporaryDirectory.c_str(), largeDataSize);
}

int dicomkit::RegisterAETitle(const ACE_CString& aeTitle, bool installPixelDataCallback) {
  for (const auto& entry : m_aeList) {
    // Case is ignored, so "Store1" and "STORE1" share one id. For a title already listed,
    // installPixelDataCallback has no effect.
    if (strcasecmp(entry.first.c_str(), aeTitle.c_str()) == 0) {
      CALPENO_LOG(LM_DEBUG, "dicomkit::RegisterAETitle: AETitle %C has already been registered.\n", aeTitle.c_str());
      return entry.second;
    }
  }
  int id = -1;
  MC_STATUS status = MC_Register_Application(&id, aeTitle.c_str());
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG_ID(1606, LM_ERROR, "dicomkit::RegisterAETitle: Unable to register application AETitle: %C. Merge Error: %C\n",
                   aeTitle.c_str(), MC_Error_Message(status));
    return -1;
  }
  if (installPixelDataCallback) {
    // 0x7FE00010 is the Pixel Data tag (7FE0,0010). The null is the callback's user data.
    status = MC_Register_Callback_Function(id, 0x7FE00010UL, nullptr, PixelDataCallback);
    if (status != MC_NORMAL_COMPLETION) {
      CALPENO_LOG_ID(1608, LM_ERROR, "dicomkit::RegisterAETitle: Unable to install callback function. Merge Error: %C\n",
                     MC_Error_Message(status));
      return -1;
    }
  }
  // Listed only after every step succeeded; this list is what later lookups search and what Fini
  // releases.
  m_aeList.push_back(std::make_pair(aeTitle, id));
  return id;
}

// Returns a copy, so a caller's changes do not reach the list that Fini works from.
dicomkit::AEList dicomkit::GetAEList() const { return m_aeList; }

// Syntax lists are created first because the services refer to them by name. The first failure
// ends the call with its status, and what was created before it is not undone.
int dicomkit::InitSOPServiceList(const std::vector<SOPServiceList>& services,
                                 const std::vector<TransferSyntaxList>& syntaxes) {
  for (const TransferSyntaxList& list : syntaxes) {
    std::vector<TRANSFER_SYNTAX> ids;
    for (const std::string& uid : list.transferSyntaxes) {
      const int id = GetTransferSyntaxId(uid);
      // 0 means the UID is not in the map. The whole call stops here, before the list containing
      // it is created.
      if (id == 0) {
        CALPENO_LOG_ID(1600, LM_ERROR,
                       "dicomkit::InitSOPServiceList: an error occured identifying the tr syntax based on it's UID. "
                       "Merge Error: %C\n",
                       MC_Error_Message(MC_NOT_FOUND));
        return MC_NOT_FOUND;
      }
      ids.push_back(static_cast<TRANSFER_SYNTAX>(id));
    }
    // The toolkit finds the end by this marker, not by a count: implicit and explicit little
    // endian become 100, 101, INVALID_TRANSFER_SYNTAX.
    ids.push_back(INVALID_TRANSFER_SYNTAX);
    const MC_STATUS status = MC_NewSyntaxList(list.name.c_str(), ids.data());
    if (status != MC_NORMAL_COMPLETION) {
      CALPENO_LOG_ID(1600, LM_ERROR, "dicomkit::InitSOPServiceList: Error calling MC_NewSyntaxList(%C,...), merge error: %C\n",
                     list.name.c_str(), MC_Error_Message(status));
      return status;
    }
  }
  for (const SOPServiceList& list : services) {
    std::vector<const char*> names;
    for (const SOPServiceEntry& entry : list.services) {
      // flagB is passed before flagA, the reverse of their order in SOPServiceEntry; the error
      // message below prints them in the call's order.
      const MC_STATUS status = MC_NewServiceFromUID(entry.serviceName.c_str(), entry.sopClassUid.c_str(),
                                                    entry.syntaxListName.c_str(), entry.flagB, entry.flagA);
      if (status != MC_NORMAL_COMPLETION) {
        CALPENO_LOG_ID(1600, LM_ERROR,
                       "dicomkit::InitSOPServiceList: Error calling MC_NewServiceFromUID(%C, %C, %d, %d), merge "
                       "error: %C\n",
                       entry.serviceName.c_str(), entry.sopClassUid.c_str(), entry.flagB, entry.flagA,
                       MC_Error_Message(status));
        return status;
      }
      // Borrowed pointers into the caller's strings, valid because services is not changed during
      // this call.
      names.push_back(entry.serviceName.c_str());
    }
    // The null ends the array for the toolkit.
    names.push_back(nullptr);
    const MC_STATUS status = MC_NewProposedServiceList(list.name.c_str(), names.data());
    if (status != MC_NORMAL_COMPLETION) {
      CALPENO_LOG_ID(1600, LM_ERROR,
                     "dicomkit::InitSOPServiceList: Error calling MC_NewProposedServiceList(%C,...), merge error: %C\n",
                     list.name.c_str(), MC_Error_Message(status));
      return status;
    }
  }
  return MC_NORMAL_COMPLETION;
}

// Both arrays are parallel and must hold at least count entries. Calls accumulate: a tag given
// twice collects the UIDs of both, and a null UID adds the tag alone.
void dicomkit::InitTagFilter(const unsigned long* tags, const char* const* sopClassUids, int count) {
  if (!tags || !sopClassUids) return;
  for (int i = 0; i < count; ++i) {
    const uint32_t tag = static_cast<uint32_t>(tags[i]);
    if (sopClassUids[i])
      m_tagFilter[tag].push_back(ACE_CString(sopClassUids[i]));
    else
      m_tagFilter[tag];  // an empty list unless the tag already has one
  }
}

void dicomkit::InitPrivateTagFilter() {
  // A group may appear in several rows, as each row appends to its group's patterns.
  static const struct {
    uint16_t group;
    const char* pattern;
  } table[] = {
      {0x0073, "CALPENO"},
      {0x2001, "TOLVANE IMAGING .*"},
      {0x2003, "TOLVANE X-RAY IMAGING .*"},
      {0x2005, "TOLVANE MR IMAGING .*"},
      {0x2007, "TOLVANE EV IMAGING .*"},
      {0x2009, "TOLVANE CT IMAGING .*"},
      {0x200B, "TOLVANE RAD IMAGING .*"},
      {0x200D, "TOLVANE US IMAGING .*"},
      {0x200F, "TOLVANE NM IMAGING .*"},
      {0x2011, "TOLVANE PET IMAGING .*"},
      {0x2013, "TOLVANE RT IMAGING .*"},
  };
  for (const auto& row : table) {
    try {
      // With icase the creator's case does not matter. Constructing the regex throws when a
      // pattern is malformed.
      m_privateTagFilter->patterns[row.group].push_back(boost::regex(row.pattern, boost::regex::perl | boost::regex::icase));
    } catch (const std::exception&) {
      CALPENO_LOG(LM_CRITICAL, "dicomkit::InitPrivateTagFilter: Incorrect regular expression\n");
      // Rethrown through the constructor and out of instance(), so no singleton is stored with a
      // partly filled filter.
      throw;
    }
  }
}

bool dicomkit::IsPrivateCreatorAllowed(uint16_t group, const std::string& creator) const {
  auto it = m_privateTagFilter->patterns.find(group);
  // A group outside the table is refused whatever its creator.
  if (it == m_privateTagFilter->patterns.end()) return false;
  // regex_match must cover the whole creator. In group 0x2009 "tolvane ct imaging 01" passes,
  // while "TOLVANE CT IMAGING" fails because the pattern requires a blank after it.
  for (const boost::regex& pattern : it->second)
    if (boost::regex_match(creator, pattern)) return true;
  return false;
}

// The ids must agree with the toolkit's TRANSFER_SYNTAX values, since InitSOPServiceList casts
// them to that type. They have gaps and are not all in row order, so they cannot be computed from
// the position.
void dicomkit::InitTrSynUID2IdMap() {
  static const struct {
    const char* uid;
    int id;
  } table[] = {
      {"1.2.840.10008.1.2", 100},        {"1.2.840.10008.1.2.1", 101},      {"1.2.840.10008.1.2.2", 102},
      {"1.2.840.10008.1.2.1.99", 104},   {"1.2.840.10008.1.2.5", 105},      {"1.2.840.10008.1.2.4.50", 106},
      {"1.2.840.10008.1.2.4.51", 107},   {"1.2.840.10008.1.2.4.52", 108},   {"1.2.840.10008.1.2.4.53", 109},
      {"1.2.840.10008.1.2.4.54", 110},   {"1.2.840.10008.1.2.4.55", 111},   {"1.2.840.10008.1.2.4.56", 112},
      {"1.2.840.10008.1.2.4.57", 113},   {"1.2.840.10008.1.2.4.58", 114},   {"1.2.840.10008.1.2.4.59", 115},
      {"1.2.840.10008.1.2.4.60", 116},   {"1.2.840.10008.1.2.4.61", 117},   {"1.2.840.10008.1.2.4.62", 118},
      {"1.2.840.10008.1.2.4.63", 119},   {"1.2.840.10008.1.2.4.64", 120},   {"1.2.840.10008.1.2.4.65", 121},
      {"1.2.840.10008.1.2.4.66", 122},   {"1.2.840.10008.1.2.4.70", 123},   {"1.2.840.10008.1.2.4.90", 124},
      {"1.2.840.10008.1.2.4.91", 125},   {"1.2.840.10008.1.2.4.80", 126},   {"1.2.840.10008.1.2.4.81", 127},
      {"1.2.840.10008.1.2.4.100", 128},  {"1.2.840.10008.1.2.4.101", 133},  {"1.2.840.10008.1.2.4.92", 131},
      {"1.2.840.10008.1.2.4.93", 132},
  };
  for (const auto& row : table) m_trSynUID2IdMap[row.uid] = row.id;
}

int dicomkit::GetTransferSyntaxId(const std::string& uid) const {
  auto it = m_trSynUID2IdMap.find(uid);
  // The comparison is exact, so a UID with trailing padding is unknown. "1.2.840.10008.1.2.1"
  // gives 101; 0 is free to mean unknown because no row uses it.
  return it == m_trSynUID2IdMap.end() ? 0 : it->second;
}
