// Toolkit layer: start and release, configuration values, status texts, the
// log, applications, service and syntax lists.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/logger.h>
#include <dcmtk/oflog/spi/logevent.h>

#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "dicomkit/Toolkit/Internals/ToolkitState.h"

namespace Toolkit {

namespace {

// One row pairs the toolkit's enumerator with its DICOM UID. The uid pointers refer to string
// literals, so UidOf can hand them out without any ownership.
struct SyntaxEntry {
  TRANSFER_SYNTAX id;
  const char* uid;
};

// UidOf and FromUid scan this one table in opposite directions, so a syntax added here is known
// both ways. IMPLICIT_BIG_ENDIAN has no row because DICOM gives it no UID; ToDcmtk and
// MC_NewSyntaxList therefore treat it as a special case. A row here does not offer the syntax by
// default: that is decided by the lists in InstallBuiltInServices.
const SyntaxEntry kSyntaxes[] = {
    {IMPLICIT_LITTLE_ENDIAN, "1.2.840.10008.1.2"},
    {EXPLICIT_LITTLE_ENDIAN, "1.2.840.10008.1.2.1"},
    {EXPLICIT_BIG_ENDIAN, "1.2.840.10008.1.2.2"},
    {DEFLATED_EXPLICIT_LITTLE_ENDIAN, "1.2.840.10008.1.2.1.99"},
    {RLE, "1.2.840.10008.1.2.5"},
    {JPEG_BASELINE, "1.2.840.10008.1.2.4.50"},
    {JPEG_EXTENDED_2_4, "1.2.840.10008.1.2.4.51"},
    {JPEG_EXTENDED_3_5, "1.2.840.10008.1.2.4.52"},
    {JPEG_SPEC_NON_HIER_6_8, "1.2.840.10008.1.2.4.53"},
    {JPEG_SPEC_NON_HIER_7_9, "1.2.840.10008.1.2.4.54"},
    {JPEG_FULL_PROG_NON_HIER_10_12, "1.2.840.10008.1.2.4.55"},
    {JPEG_FULL_PROG_NON_HIER_11_13, "1.2.840.10008.1.2.4.56"},
    {JPEG_LOSSLESS_NON_HIER_14, "1.2.840.10008.1.2.4.57"},
    {JPEG_LOSSLESS_NON_HIER_15, "1.2.840.10008.1.2.4.58"},
    {JPEG_EXTENDED_HIER_16_18, "1.2.840.10008.1.2.4.59"},
    {JPEG_EXTENDED_HIER_17_19, "1.2.840.10008.1.2.4.60"},
    {JPEG_SPEC_HIER_20_22, "1.2.840.10008.1.2.4.61"},
    {JPEG_SPEC_HIER_21_23, "1.2.840.10008.1.2.4.62"},
    {JPEG_FULL_PROG_HIER_24_26, "1.2.840.10008.1.2.4.63"},
    {JPEG_FULL_PROG_HIER_25_27, "1.2.840.10008.1.2.4.64"},
    {JPEG_LOSSLESS_HIER_28, "1.2.840.10008.1.2.4.65"},
    {JPEG_LOSSLESS_HIER_29, "1.2.840.10008.1.2.4.66"},
    {JPEG_LOSSLESS_HIER_14, "1.2.840.10008.1.2.4.70"},
    {JPEG_2000_LOSSLESS_ONLY, "1.2.840.10008.1.2.4.90"},
    {JPEG_2000, "1.2.840.10008.1.2.4.91"},
    {JPEG_LS_LOSSLESS, "1.2.840.10008.1.2.4.80"},
    {JPEG_LS_LOSSY, "1.2.840.10008.1.2.4.81"},
    {MPEG2_MPML, "1.2.840.10008.1.2.4.100"},
    {MPEG2_MPHL, "1.2.840.10008.1.2.4.101"},
    {JPEG_2000_MC_LOSSLESS_ONLY, "1.2.840.10008.1.2.4.92"},
    {JPEG_2000_MC, "1.2.840.10008.1.2.4.93"},
};

struct StatusText {
  MC_STATUS status;
  const char* text;
};

// MC_Error_Message takes the first row that matches and falls back to "Unknown status", so a
// status left out here still yields a printable text.
const StatusText kTexts[] = {
    {MC_NORMAL_COMPLETION, "Normal Completion"},
    {MC_ASSOCIATION_CLOSED, "Association closed"},
    {MC_ASSOCIATION_ABORTED, "Association aborted"},
    {MC_ASSOCIATION_REJECTED, "Association rejected"},
    {MC_BUFFER_TOO_SMALL, "Value too large for buffer"},
    {MC_CALLBACK_CANNOT_COMPLY, "Callback cannot comply with request"},
    {MC_EMPTY_VALUE, "Attribute has no value yet"},
    {MC_INVALID_APPLICATION_ID, "Invalid application id"},
    {MC_INVALID_ASSOC_ID, "Invalid association id"},
    {MC_INVALID_MESSAGE_ID, "Invalid message, item or file id"},
    {MC_INVALID_FILE_ID, "Invalid file id"},
    {MC_NULL_POINTER_PARM, "Null pointer parameter"},
    {MC_INVALID_SERVICE_NAME, "Invalid service name"},
    {MC_INVALID_SERVICE_LIST_NAME, "Invalid service list name"},
    {MC_INVALID_TRANSFER_SYNTAX, "Invalid transfer syntax"},
    {MC_LIBRARY_NOT_INITIALIZED, "The library has not been initialized"},
    {MC_INVALID_RECORD_TYPE, "Invalid directory record type"},
    {MC_ALREADY_REGISTERED, "Application title already registered"},
    {MC_SYSTEM_ERROR, "System error"},
    {MC_INVALID_VR_CODE, "Invalid value representation"},
    {MC_INVALID_COMMAND, "Invalid command"},
    {MC_NETWORK_ERROR, "Network error"},
    {MC_INVALID_SYNTAX_LIST_NAME, "Invalid transfer syntax list name"},
    {MC_ATTRIBUTE_NOT_FOUND, "Attribute not found"},
    {MC_CONFIG_INFO_ERROR, "Configuration file error"},
    {MC_INVALID_PARAMETER, "Invalid parameter"},
    {MC_INVALID_TAG, "Tag parameter invalid"},
    {MC_INVALID_VALUE_FOR_VR, "Invalid value for this tag's VR"},
    {MC_NO_MORE_ATTRIBUTES, "Message has no more attributes"},
    {MC_NO_MORE_VALUES, "Attribute has no more values"},
    {MC_NOT_FOUND, "Private block not found"},
    {MC_NULL_VALUE, "Attribute's value is NULL"},
    {MC_DISK_WRITE_FAILURE, "System Error"},
    {MC_TIMEOUT, "Timeout waiting for the partner"},
    {MC_VR_ALREADY_VALID, "Value Representation is already valid"},
    {MC_LIBRARY_ALREADY_INITIALIZED, "MC_Library_Initialization has already been called"},
    {MC_NEGOTIATION_ABORTED, "Connection aborted before the negotiation completed"},
    {MC_INVALID_MESSAGE_RECEIVED, "Invalid message received"},
};

// Port 104 is DICOM's well-known port, and 16384 lies inside the 4096 to 131072 range that
// MC_Set_Long_Config_Value enforces for the PDU length.
const MC_Configuration kBuiltIn = {104, 16384};

// Forwards DCMTK's log events to the destinations of their category.
class ForwardingAppender : public dcmtk::log4cplus::Appender {
 public:
  ForwardingAppender() = default;
  // log4cplus asks the most derived class to call destructorImpl, because it calls the virtual
  // close(), which could no longer reach this class from the base destructor.
  ~ForwardingAppender() override { destructorImpl(); }
  // Nothing to release: the log file is opened and closed again for each event, and no handle is
  // kept between events.
  void close() override {}

 protected:
  // Maps the event's level to a category number, copies that category's settings, then writes one
  // formatted line to each destination whose bit is set. It takes logMutex but not the state lock,
  // so DCMTK may log from code that already holds the state lock.
  void append(const dcmtk::log4cplus::spi::InternalLoggingEvent& event) override {
    const int level = event.getLogLevel();
    int category;
    const char* levelName;
    // The tests run from most to least severe and compare with >=, so a level between two named
    // ones falls to the lower: a FATAL event, which ranks above ERROR, lands in category 0, and
    // TRACE, below DEBUG, falls through to category 11.
    if (level >= dcmtk::log4cplus::ERROR_LOG_LEVEL) {
      category = 0, levelName = "E";
    } else if (level >= dcmtk::log4cplus::WARN_LOG_LEVEL) {
      category = 1, levelName = "W";
    } else if (level >= dcmtk::log4cplus::INFO_LOG_LEVEL) {
      category = 2, levelName = "I";
    } else if (level >= dcmtk::log4cplus::DEBUG_LOG_LEVEL) {
      category = 3, levelName = "T1";
    } else {
      category = 11, levelName = "T9";
    }
    State& state = State::Get();
    int destinations;
    MC_MemoryLogFunction memory;
    std::string logFile;
    {
      // The settings are copied and the lock is dropped before any output. logMutex is not
      // recursive, so a memory callback that changes a log setting would deadlock if it were still
      // held here, and a slow disk would hold up other threads.
      std::lock_guard<std::mutex> lock(state.logMutex);
      destinations = state.logDestinations[category];
      memory = state.memoryLog;
      logFile = state.logFile;
    }
    // MC_LOG_OFF wins over other bits: a category set to MC_LOG_OFF combined with MC_LOG_TO_FILE
    // writes nothing.
    if (destinations == 0 || (destinations & MC_LOG_OFF)) return;
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm local;
    // The reentrant form is used because events can arrive from several threads, and plain
    // localtime shares one static buffer.
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &local);
    std::string text = std::string(stamp) + " MC3 " + levelName + ": " + event.getMessage().c_str();
    if ((destinations & MC_LOG_TO_MEMORY) && memory) {
      // The callback takes a writable, zero-terminated char pointer, so it gets its own copy. That
      // copy dies when this block ends; a callback that wants to keep the text must copy it.
      std::vector<char> buffer(text.begin(), text.end());
      buffer.push_back('\0');
      memory(buffer.data());
    }
    if ((destinations & MC_LOG_TO_FILE) && !logFile.empty()) {
      // Opening in append mode for each event keeps earlier lines and lets a changed LOG_FILE take
      // effect with the next event. If the file cannot be opened, the line is lost for this
      // destination without an error.
      std::ofstream out(logFile, std::ios::app);
      out << text << '\n';
    }
    if (destinations & MC_LOG_TO_SCREEN) fprintf(stderr, "%s\n", text.c_str());
  }
};

// Reads KEY = value lines into the state and returns false only when the file cannot be opened.
// Unknown keys are skipped, keys match in any letter case, and a key given twice keeps its last
// accepted value. The caller holds the state lock.
bool ReadIniFile(const std::string& path, State& state) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // A # or ; starts a comment anywhere in the line, not just at its beginning, so a path
    // containing either character is cut there.
    const size_t hash = line.find_first_of("#;");
    if (hash != std::string::npos) line.erase(hash);
    // Splitting at the first = leaves later ones in the value: "LOG_FILE = a=b" gives the key
    // LOG_FILE and the value "a=b". Section headings such as [NAME] hold no = and are passed over.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto trim = [](std::string s) {
      // Stripping \r as well lets files with Windows line ends work; otherwise the \r would become
      // part of a path. A text of blanks alone trims to an empty string.
      const size_t b = s.find_first_not_of(" \t\r");
      const size_t e = s.find_last_not_of(" \t\r");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    const std::string key = trim(line.substr(0, equals));
    const std::string value = trim(line.substr(equals + 1));
    if (strcasecmp(key.c_str(), "LOG_FILE") == 0) state.logFile = value;
    else if (strcasecmp(key.c_str(), "TEMP_FILE_DIRECTORY") == 0) state.tempDirectory = value;
    else if (strcasecmp(key.c_str(), "LARGE_DATA_STORE") == 0) state.largeDataStore = value;
    else if (strcasecmp(key.c_str(), "LARGE_DATA_SIZE") == 0) state.largeDataSize = atoi(value.c_str());
    else if (strcasecmp(key.c_str(), "TCPIP_LISTEN_PORT") == 0) state.listenPort = atoi(value.c_str());
    else if (strcasecmp(key.c_str(), "PDU_MAXIMUM_LENGTH") == 0) state.maximumPdu = atol(value.c_str());
    else if (strcasecmp(key.c_str(), "ASSOC_REPLY_TIMEOUT") == 0) state.replyTimeout = atoi(value.c_str());
    else if (strcasecmp(key.c_str(), "INACTIVITY_TIMEOUT") == 0 && atoi(value.c_str()) > 0)
      state.inactivityTimeout = atoi(value.c_str());
    else if (strcasecmp(key.c_str(), "RECEIVE_MEMORY_TOTAL") == 0 && atol(value.c_str()) > 0)
      state.receiveMemoryTotal = atol(value.c_str());
    else if (strcasecmp(key.c_str(), "RECEIVE_PARSED_MAXIMUM") == 0 && atol(value.c_str()) > 0)
      state.receiveParsedMaximum = atol(value.c_str());
    else if (strcasecmp(key.c_str(), "SPILL_FOLDER_TOTAL") == 0 && atol(value.c_str()) >= 0)
      state.spillFolderTotal = atol(value.c_str());
  }
  return true;
}

// Needs size of at least 1, since size - 1 is converted to an unsigned type. Longer text would be
// cut to size - 1 characters, but the public getters refuse such text with MC_BUFFER_TOO_SMALL
// before they come here.
void CopyText(const std::string& text, int size, char* out) {
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

// ---- state ----

State& State::Get() {
  // Since the object is not destroyed at exit, a log event raised while other statics are being
  // torn down still finds a valid state and mutex. The language makes the first call thread-safe.
  static State* state = new State;  // lives as long as the process
  return *state;
}

// The returned shared_ptr keeps the object alive after the lock is dropped, even if another thread
// removes its id in the meantime. An unknown id gives null.
std::shared_ptr<Object> State::Find(int id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = objects.find(id);
  return it == objects.end() ? nullptr : it->second;
}

// An id that exists but names another kind gives null just like an unknown id, so callers need a
// single check.
std::shared_ptr<Object> State::Find(int id, Object::Kind kind) {
  std::shared_ptr<Object> object = Find(id);
  return object && object->kind == kind ? object : nullptr;
}

// Ids come from a counter that Reset does not rewind, so an id kept from before a release does not
// come to name a new object after the next initialization.
int State::Add(std::shared_ptr<Object> object) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  const int id = nextObjectId++;
  objects[id] = std::move(object);
  return id;
}

// Scans the table and returns the first service with this UID; several names may share one UID.
// The pointer leads into the table itself, so it must not be used after Reset has cleared it.
const Service* State::ServiceOfUid(const std::string& uid) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  for (const auto& entry : services)
    if (entry.second.sopClassUid == uid) return &entry.second;
  return nullptr;
}

const Service* State::ServiceNamed(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = services.find(name);
  return it == services.end() ? nullptr : &it->second;
}

// Takes no lock itself; MC_Library_Release calls it with the state lock held. Configuration
// values, the INI path and the log settings are kept, so they carry over to a later initialization
// unless that sets them again.
void State::Reset() {
  applications.clear();
  syntaxLists.clear();
  services.clear();
  serviceLists.clear();
  objects.clear();
  associations.clear();
}

// Returns a borrowed pointer to the item this object stands for, or null when there is none. A
// view stores no item pointer: it finds its parent's data set again on each call, through as many
// levels as the views are nested, so it does not hold on to an item that has since been removed.
DcmItem* Object::DataSet() {
  if (viewParent) {
    DcmItem* parent = viewParent->DataSet();
    DcmSequenceOfItems* sequence = nullptr;
    // OFFalse limits the search to the parent's own level, so a sequence with the same tag deeper
    // inside another item is not taken by mistake.
    if (!parent || parent->findAndGetSequence(ToTagKey(viewTag), sequence, OFFalse).bad() || !sequence)
      return nullptr;
    // The index counts from 0: in a sequence of 2 items, 0 and 1 give an item and 2 gives null.
    return viewIndex < sequence->card() ? sequence->getItem(viewIndex) : nullptr;
  }
  if (kind == RECORD) return record;
  if (kind == DIRECTORY) return directory ? &directory->getRootRecord() : nullptr;
  return format ? format->getDataset() : nullptr;
}

// Picks the container by the tag's group, the upper 16 bits: 0x00020010 >> 16 is 0x0002 and goes
// to the file meta information, while 0x7FE00010 goes to the data set. Without a format or command
// fields, tags of those two groups also fall through to the data set.
DcmItem* Object::Values(uint32_t tag) {
  if ((tag >> 16) == 0x0002 && format) return format->getMetaInfo();
  if ((tag >> 16) == 0x0000 && commandFields) return commandFields.get();
  return DataSet();
}

// ---- syntaxes and VRs ----

const char* UidOf(TRANSFER_SYNTAX syntax) {
  for (const SyntaxEntry& entry : kSyntaxes)
    if (entry.id == syntax) return entry.uid;
  return nullptr;
}

TRANSFER_SYNTAX FromUid(const std::string& uid) {
  for (const SyntaxEntry& entry : kSyntaxes)
    if (uid == entry.uid) return entry.id;
  return INVALID_TRANSFER_SYNTAX;
}

// IMPLICIT_BIG_ENDIAN must be caught first, because it has no UID to look up. Other enumerators go
// through their UID, which keeps kSyntaxes the single place that defines the mapping.
E_TransferSyntax ToDcmtk(TRANSFER_SYNTAX syntax) {
  if (syntax == IMPLICIT_BIG_ENDIAN) return EXS_BigEndianImplicit;
  const char* uid = UidOf(syntax);
  return uid ? DcmXfer(uid).getXfer() : EXS_Unknown;
}

namespace {
// The position in this array is the numeric value of the matching MC_VR, so the order must follow
// that enumeration. Both conversions below use the literal 28, the number of entries; adding a VR
// means changing that bound in both.
const DcmEVR kVRs[] = {EVR_AE, EVR_AS, EVR_CS, EVR_DA, EVR_DS, EVR_DT, EVR_IS, EVR_LO, EVR_LT, EVR_PN,
                       EVR_SH, EVR_ST, EVR_TM, EVR_UT, EVR_UI, EVR_SS, EVR_US, EVR_AT, EVR_SL, EVR_UL,
                       EVR_FL, EVR_FD, EVR_UN, EVR_OB, EVR_OW, EVR_OL, EVR_OF, EVR_SQ};
}

// The range check turns a value outside the enumeration into EVR_UNKNOWN instead of reading past
// the array; 27 is the last valid index and gives EVR_SQ.
DcmEVR ToDcmtkVR(MC_VR vr) {
  const int index = static_cast<int>(vr);
  return index >= 0 && index < 28 ? kVRs[index] : EVR_UNKNOWN;
}

// Returns false and leaves *vr untouched when DCMTK's VR has no counterpart, so callers must test
// the result before they use it.
bool FromDcmtkVR(DcmEVR evr, MC_VR* vr) {
  for (int i = 0; i < 28; ++i)
    if (kVRs[i] == evr) {
      *vr = static_cast<MC_VR>(i);
      return true;
    }
  return false;
}

// Splits the 32-bit form into group and element: 0x7FE00010 becomes (7FE0,0010).
DcmTagKey ToTagKey(unsigned long tag) {
  return DcmTagKey(static_cast<Uint16>(tag >> 16), static_cast<Uint16>(tag & 0xFFFF));
}

// ---- built-in configuration ----

namespace {

struct NamedService {
  const char* name;
  const char* uid;
};

// Services whose names hosts register handlers under; every other storage
// SOP class is named "STANDARD_" followed by its DICOM name in capitals.
const NamedService kNamedServices[] = {
    {"STANDARD_ECHO", UID_VerificationSOPClass},
    {"MODALITY_WORKLIST_FIND", UID_FINDModalityWorklistInformationModel},
    {"PATIENT_ROOT_QR_FIND", UID_FINDPatientRootQueryRetrieveInformationModel},
    {"STUDY_ROOT_QR_FIND", UID_FINDStudyRootQueryRetrieveInformationModel},
    {"PATIENT_ROOT_QR_MOVE", UID_MOVEPatientRootQueryRetrieveInformationModel},
    {"STUDY_ROOT_QR_MOVE", UID_MOVEStudyRootQueryRetrieveInformationModel},
    {"STANDARD_CR", UID_ComputedRadiographyImageStorage},
    {"STANDARD_CT", UID_CTImageStorage},
    {"STANDARD_MR", UID_MRImageStorage},
    {"STANDARD_US", UID_UltrasoundImageStorage},
    {"STANDARD_US_MF", UID_UltrasoundMultiframeImageStorage},
    {"STANDARD_SEC_CAPTURE", UID_SecondaryCaptureImageStorage},
    {"STANDARD_NM", UID_NuclearMedicineImageStorage},
    {"STANDARD_PET", UID_PositronEmissionTomographyImageStorage},
    {"STANDARD_XRAY_ANGIO", UID_XRayAngiographicImageStorage},
    {"STANDARD_XRAY_RF", UID_XRayRadiofluoroscopicImageStorage},
    {"STANDARD_DX_PRESENT", UID_DigitalXRayImageStorageForPresentation},
    {"STANDARD_MG_PRESENT", UID_DigitalMammographyXRayImageStorageForPresentation},
    {"STANDARD_RT_IMAGE", UID_RTImageStorage},
    {"STANDARD_ENHANCED_CT", UID_EnhancedCTImageStorage},
    {"STANDARD_ENHANCED_MR", UID_EnhancedMRImageStorage},
    {"STANDARD_GRAYSCALE_PS", UID_GrayscaleSoftcopyPresentationStateStorage},
};

// Drops a trailing "Storage", puts an underscore where a capital follows a small letter, and
// replaces characters other than letters and digits with underscores. BasicTextSRStorage becomes
// STANDARD_BASIC_TEXT_SR; S and R stay together because the letter before R is a capital.
std::string GeneratedName(const char* uid) {
  const char* dicomName = dcmFindNameOfUID(uid, nullptr);
  // Passing nullptr as the default makes an unknown UID detectable; it then gets a name made of
  // the prefix and the UID itself, dots included.
  if (!dicomName) return std::string("STANDARD_") + uid;
  std::string name = "STANDARD_";
  std::string base(dicomName);
  const std::string suffix = "Storage";
  if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.erase(base.size() - suffix.size());
  for (size_t i = 0; i < base.size(); ++i) {
    const char c = base[i];
    if (i > 0 && isupper(static_cast<unsigned char>(c)) && islower(static_cast<unsigned char>(base[i - 1])))
      name += '_';
    name += isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(toupper(c)) : '_';
  }
  return name;
}

}  // namespace

// Fills the syntax lists, the service table and the two service lists. Named services are added
// before the storage classes, so a class with a fixed name is not registered again under a
// generated one. MC_Library_Initialization calls it under the state lock.
void InstallBuiltInServices(State& state) {
  const std::vector<TRANSFER_SYNTAX> uncompressed = {EXPLICIT_LITTLE_ENDIAN, IMPLICIT_LITTLE_ENDIAN,
                                                     EXPLICIT_BIG_ENDIAN};
  // Starts as a copy of the uncompressed list, so those three syntaxes come first. It holds fewer
  // syntaxes than kSyntaxes knows; for the others, such as JPEG_EXTENDED_3_5, a host defines its
  // own list with MC_NewSyntaxList.
  std::vector<TRANSFER_SYNTAX> images = uncompressed;
  for (TRANSFER_SYNTAX s : {DEFLATED_EXPLICIT_LITTLE_ENDIAN, RLE, JPEG_BASELINE, JPEG_EXTENDED_2_4,
                            JPEG_LOSSLESS_NON_HIER_14, JPEG_LOSSLESS_HIER_14, JPEG_2000_LOSSLESS_ONLY,
                            JPEG_2000, JPEG_LS_LOSSLESS, JPEG_LS_LOSSY, MPEG2_MPML, MPEG2_MPHL})
    images.push_back(s);
  state.syntaxLists["Uncompressed_Syntax_List"] = uncompressed;
  state.syntaxLists["Image_Syntax_List"] = images;

  std::vector<Service> all;
  auto add = [&](const std::string& name, const char* uid, const char* list) {
    // The first service to take a name keeps it. A later class whose generated name is the same is
    // added neither to the table nor to the service lists.
    if (state.services.count(name)) return;
    state.services[name] = Service{name, uid, list};
    all.push_back(state.services[name]);
  };
  for (const NamedService& s : kNamedServices) {
    // Only storage classes carry image data, so echo, find and move get the uncompressed list:
    // STANDARD_CT gets Image_Syntax_List and STANDARD_ECHO does not.
    const bool storage = dcmIsaStorageSOPClassUID(s.uid);
    add(s.name, s.uid, storage ? "Image_Syntax_List" : "Uncompressed_Syntax_List");
  }
  std::vector<const char*> storage(dcmAllStorageSOPClassUIDs,
                                   dcmAllStorageSOPClassUIDs + numberOfDcmAllStorageSOPClassUIDs);
  // The non-patient storage classes DCMTK knows but keeps out of that list.
  // It counts three more that no C-STORE carries, left out here: Media
  // Storage Directory (a DICOMDIR is exchanged on media only) and the two
  // retired Storage Commitment Pull Model UIDs (not storage classes).
  for (const char* uid : {UID_HangingProtocolStorage, UID_ColorPaletteStorage, UID_GenericImplantTemplateStorage,
                          UID_ImplantAssemblyTemplateStorage, UID_ImplantTemplateGroupStorage,
                          UID_CTDefinedProcedureProtocolStorage, UID_ProtocolApprovalStorage,
                          UID_XADefinedProcedureProtocolStorage})
    storage.push_back(uid);
  for (const char* uid : storage) {
    bool named = false;
    for (const NamedService& s : kNamedServices) named = named || strcmp(s.uid, uid) == 0;
    // Looking through what was already added also catches a UID that occurs both in DCMTK's list
    // and among those appended above, so no class is registered twice.
    for (const Service& s : all) named = named || s.sopClassUid == uid;
    if (!named) add(GeneratedName(uid), uid, "Image_Syntax_List");
  }
  // The server accepts every syntax it stores; the default list of the
  // requesting side serves files in the uncompressed syntaxes, and proposes
  // only what such a file can be sent in (a peer that prefers a compressed
  // syntax must not be offered one the library cannot produce). Files in
  // other syntaxes go through the lists the host defines for their syntax.
  state.serviceLists["Global_SCP_Service_List"] = all;
  // This changes the copies in `all`, after the server list has been stored. The entries in
  // state.services and in Global_SCP_Service_List keep Image_Syntax_List.
  for (Service& service : all) service.syntaxList = "Uncompressed_Syntax_List";
  state.serviceLists["defaultServiceList"] = all;
}

// Teaches DCMTK the VRs of the CALPENO private elements in group 0073. Without an entry, DCMTK
// could not tell the VR of such an element read from an implicit VR data set, which does not carry
// it.
void InstallPrivateDictionary() {
  struct Entry {
    Uint16 element;
    DcmEVR vr;
    const char* name;
  };
  static const Entry entries[] = {
      {0x01, EVR_ST, "CalpenoRemoteHostName"}, {0x02, EVR_ST, "CalpenoRemoteIPAddress"},
      {0x03, EVR_ST, "CalpenoRemoteAETitle"},  {0x04, EVR_ST, "CalpenoLocalAETitle"},
      {0x05, EVR_US, "CalpenoCommand"},        {0x06, EVR_LO, "CalpenoOriginalTransferSyntax"},
      {0x1A, EVR_LT, "CalpenoMessageInfo"},    {0x1E, EVR_UT, "CalpenoText1"},
      {0x1F, EVR_UT, "CalpenoText2"},
  };
  // wrlock holds the process-wide dictionary for writing until wrdunlock below; a return added in
  // between would leave it locked for every other user.
  DcmDataDictionary& dictionary = dcmDataDict.wrlock();
  for (const Entry& e : entries) {
    // The dictionary outlives MC_Library_Release, so a second initialization finds the entries and
    // skips them. The lookup uses the element as it appears in the first private block, 0x1000 |
    // 0x1A = 0x101A, while the entry is added with the bare 0x1A, because the block number is
    // chosen per data set.
    if (dictionary.findEntry(DcmTagKey(0x0073, static_cast<Uint16>(0x1000 | e.element)), "CALPENO")) continue;
    // The dictionary takes ownership of the new entry and deletes it itself. OFTrue makes the
    // entry copy its strings.
    dictionary.addEntry(new DcmDictEntry(0x0073, e.element, DcmVR(e.vr), e.name, 1, 1, "private", OFTrue,
                                         "CALPENO"));
  }
  dcmDataDict.wrunlock();
}

void InstallLogForwarding() {
  static std::once_flag once;
  // The appender is installed once per process; doing it again on each initialization would
  // rebuild DCMTK's logging while other threads may be using it.
  std::call_once(once, [] {
    OFLog::configure(OFLogger::ERROR_LOG_LEVEL);
    dcmtk::log4cplus::Logger root = dcmtk::log4cplus::Logger::getRoot();
    // configure() installs an appender of its own. Without removing it, events would also be
    // printed by DCMTK, regardless of the destinations the host chose.
    root.removeAllAppenders();
    root.addAppender(dcmtk::log4cplus::SharedAppenderPtr(new ForwardingAppender));
  });
  // Outside call_once on purpose: each initialization resets the destinations, so the level must
  // be worked out again each time.
  ApplyLogLevel();
}

// Sets the root logger's level from the destination table, so DCMTK does not build messages nobody
// receives. It takes logMutex, which is not recursive, so callers must have released it first.
void ApplyLogLevel() {
  State& state = State::Get();
  // The most verbose category that goes anywhere decides what DCMTK produces.
  int lowest = -1;
  {
    std::lock_guard<std::mutex> lock(state.logMutex);
    // Counts down from the most verbose category and stops at the first in use. With 0 on screen
    // and 2 to a file, the result is 2 and DCMTK produces INFO and above; warnings are then
    // produced too, but the appender drops them because category 1 is off.
    for (int c = 11; c >= 0; --c) {
      const int d = state.logDestinations[c];
      if (d != 0 && !(d & MC_LOG_OFF)) {
        lowest = c;
        break;
      }
    }
  }
  // Stays in force when no category goes anywhere, which silences DCMTK altogether.
  dcmtk::log4cplus::LogLevel level = dcmtk::log4cplus::OFF_LOG_LEVEL;
  if (lowest == 0) level = dcmtk::log4cplus::ERROR_LOG_LEVEL;
  else if (lowest == 1) level = dcmtk::log4cplus::WARN_LOG_LEVEL;
  else if (lowest == 2) level = dcmtk::log4cplus::INFO_LOG_LEVEL;
  else if (lowest >= 3 && lowest < 11) level = dcmtk::log4cplus::DEBUG_LOG_LEVEL;
  else if (lowest == 11) level = dcmtk::log4cplus::TRACE_LOG_LEVEL;
  dcmtk::log4cplus::Logger::getRoot().setLogLevel(level);
}

}  // namespace Toolkit

using Toolkit::State;

// ---- public calls ----

const MC_Configuration* MC_Built_In_Configuration() { return &Toolkit::kBuiltIn; }

// Checks that the path is a readable regular file and stores it. The contents are read later, by
// an MC_Library_Initialization call that passes no configuration, and that call fails if the file
// has gone by then.
MC_STATUS MC_Set_MergeINI(const char* path) {
  if (!path) return MC_NULL_POINTER_PARM;
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode) || access(path, R_OK) != 0) return MC_CONFIG_INFO_ERROR;
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  state.iniPath = path;
  return MC_NORMAL_COMPLETION;
}

// Takes the settings from the configuration if one is given, otherwise from the INI file; the two
// are not combined. `initialized` is set last, so a failed call leaves the library uninitialized
// and can be repeated, though values already read stay in the state.
MC_STATUS MC_Library_Initialization(const MC_Configuration* configuration) {
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (state.initialized) return MC_LIBRARY_ALREADY_INITIALIZED;
  if (configuration) {
    state.listenPort = configuration->listenPort;
    state.maximumPdu = configuration->maximumPdu;
  } else {
    if (state.iniPath.empty() || !Toolkit::ReadIniFile(state.iniPath, state)) return MC_CONFIG_INFO_ERROR;
  }
  // DCMTK needs its data dictionary to find VRs and names of tags, so starting without one is
  // refused here instead of failing later on single attributes.
  if (!dcmDataDict.isDictionaryLoaded()) return MC_CONFIG_INFO_ERROR;
  {
    // Each initialization sends errors to the screen and switches the other categories off, so a
    // host has to set its own destinations after this call. The block ends before
    // InstallLogForwarding, because ApplyLogLevel takes logMutex again.
    std::lock_guard<std::mutex> logLock(state.logMutex);
    state.logDestinations[0] = MC_LOG_TO_SCREEN;
    for (int c = 1; c < 12; ++c) state.logDestinations[c] = MC_LOG_OFF;
  }
  Toolkit::InstallLogForwarding();
  Toolkit::InstallPrivateDictionary();
  Toolkit::InstallBuiltInServices(state);
  state.initialized = true;
  return MC_NORMAL_COMPLETION;
}

// Works in three steps: check under the lock, stop the network without it, then take it again to
// delete files and clear the tables. `initialized` stays true until the end, so an initialization
// attempted while the network stops is refused.
MC_STATUS MC_Library_Release() {
  State& state = State::Get();
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    if (!state.initialized) return MC_LIBRARY_NOT_INITIALIZED;
  }
  // Without the state lock: the network waits for an association wait in
  // progress, which takes the state lock itself.
  Toolkit::ReleaseNetwork();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  // The files must go before Reset, which drops the objects and with them the paths. The result of
  // unlink is ignored, so a file already gone does not stop the release.
  for (auto& entry : state.objects)
    if (!entry.second->receivedFile.empty()) unlink(entry.second->receivedFile.c_str());
  state.Reset();
  state.initialized = false;
  return MC_NORMAL_COMPLETION;
}

// Returns a string literal that the caller must not free; it stays valid after the library is
// released.
const char* MC_Error_Message(MC_STATUS status) {
  for (const Toolkit::StatusText& entry : Toolkit::kTexts)
    if (entry.status == status) return entry.text;
  return "Unknown status";
}

// Passing null switches memory logging off, since the appender tests the pointer. An event already
// being handled may still call the previous function, because it works on a copy.
MC_STATUS MC_Register_MemoryLog_Function(MC_MemoryLogFunction function) {
  State& state = State::Get();
  std::lock_guard<std::mutex> lock(state.logMutex);
  state.memoryLog = function;
  return MC_NORMAL_COMPLETION;
}

// `destinations` is a set of bits, so one category can go to the file and the screen together. It
// replaces the category's previous setting instead of adding to it.
MC_STATUS MC_Set_Log_Destination(int category, int destinations) {
  if (category < 0 || category > 11) return MC_INVALID_PARAMETER;
  State& state = State::Get();
  {
    // The inner block releases logMutex before ApplyLogLevel locks it again; holding it across
    // that call would deadlock.
    std::lock_guard<std::mutex> lock(state.logMutex);
    state.logDestinations[category] = destinations;
  }
  Toolkit::ApplyLogLevel();
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Set_String_Config_Value(StringParm parameter, const char* value) {
  if (!value) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  switch (parameter) {
    case LOG_FILE: {
      // The log file name needs logMutex as well, since the appender reads it under that lock
      // alone. Where both locks are needed, the state lock comes first; taking them the other way
      // round could deadlock.
      std::lock_guard<std::mutex> logLock(state.logMutex);
      state.logFile = value;
      return MC_NORMAL_COMPLETION;
    }
    case TEMP_FILE_DIRECTORY: state.tempDirectory = value; return MC_NORMAL_COMPLETION;
    case LARGE_DATA_STORE:
      // FILE and MEM are accepted in any letter case and stored as given, so code that reads the
      // value must compare without regard to case.
      if (strcasecmp(value, "FILE") != 0 && strcasecmp(value, "MEM") != 0) return MC_INVALID_PARAMETER;
      state.largeDataStore = value;
      return MC_NORMAL_COMPLETION;
  }
  return MC_INVALID_PARAMETER;
}

MC_STATUS MC_Set_Int_Config_Value(IntParm parameter, int value) {
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  switch (parameter) {
    case LARGE_DATA_SIZE: state.largeDataSize = value; return MC_NORMAL_COMPLETION;
    case TCPIP_LISTEN_PORT:
      // 0 and 65535 are both accepted; -1 and 65536 are refused and leave the old port in place.
      if (value < 0 || value > 65535) return MC_INVALID_PARAMETER;
      state.listenPort = value;
      return MC_NORMAL_COMPLETION;
    case ASSOC_REPLY_TIMEOUT: state.replyTimeout = value; return MC_NORMAL_COMPLETION;
    case INACTIVITY_TIMEOUT:
      // Always a bound: a server holds no silent association for ever.
      if (value <= 0) return MC_INVALID_PARAMETER;
      state.inactivityTimeout = value;
      return MC_NORMAL_COMPLETION;
  }
  return MC_INVALID_PARAMETER;
}

MC_STATUS MC_Set_Long_Config_Value(LongParm parameter, long value) {
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  switch (parameter) {
    case PDU_MAXIMUM_LENGTH:
      // The DICOM upper layer allows 4096 .. 131072 here.
      if (value < ASC_MINIMUMPDUSIZE || value > ASC_MAXIMUMPDUSIZE) return MC_INVALID_PARAMETER;
      state.maximumPdu = value;
      return MC_NORMAL_COMPLETION;
    case CALLBACK_MIN_DATA_SIZE:
      if (value < 0) return MC_INVALID_PARAMETER;
      state.callbackMinimum = value;
      return MC_NORMAL_COMPLETION;
    case RECEIVE_MEMORY_TOTAL:
      if (value <= 0) return MC_INVALID_PARAMETER;
      state.receiveMemoryTotal = value;
      return MC_NORMAL_COMPLETION;
    case RECEIVE_PARSED_MAXIMUM:
      if (value <= 0) return MC_INVALID_PARAMETER;
      state.receiveParsedMaximum = value;
      return MC_NORMAL_COMPLETION;
    case SPILL_FOLDER_TOTAL:
      // 0 is a valid total here, unlike the two receive limits above, which must be greater than
      // 0.
      if (value < 0) return MC_INVALID_PARAMETER;
      state.spillFolderTotal = value;
      return MC_NORMAL_COMPLETION;
  }
  return MC_INVALID_PARAMETER;
}

MC_STATUS MC_Get_String_Config_Value(StringParm parameter, int size, char* value) {
  if (!value || size <= 0) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  std::string text;
  switch (parameter) {
    case LOG_FILE: {
      std::lock_guard<std::mutex> logLock(state.logMutex);
      text = state.logFile;
      break;
    }
    case TEMP_FILE_DIRECTORY: text = state.tempDirectory; break;
    case LARGE_DATA_STORE: text = state.largeDataStore; break;
    default: return MC_INVALID_PARAMETER;
  }
  // `size` counts the terminating zero: a text of 8 characters needs a buffer of 9. A short buffer
  // is refused and left untouched, not filled with a cut value.
  if (static_cast<int>(text.size()) >= size) return MC_BUFFER_TOO_SMALL;
  Toolkit::CopyText(text, size, value);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Get_Int_Config_Value(IntParm parameter, int* value) {
  if (!value) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  switch (parameter) {
    case LARGE_DATA_SIZE: *value = state.largeDataSize; return MC_NORMAL_COMPLETION;
    case TCPIP_LISTEN_PORT: *value = state.listenPort; return MC_NORMAL_COMPLETION;
    case ASSOC_REPLY_TIMEOUT: *value = state.replyTimeout; return MC_NORMAL_COMPLETION;
    case INACTIVITY_TIMEOUT: *value = state.inactivityTimeout; return MC_NORMAL_COMPLETION;
  }
  return MC_INVALID_PARAMETER;
}

MC_STATUS MC_Get_Long_Config_Value(LongParm parameter, long* value) {
  if (!value) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  switch (parameter) {
    case PDU_MAXIMUM_LENGTH: *value = state.maximumPdu; return MC_NORMAL_COMPLETION;
    case CALLBACK_MIN_DATA_SIZE: *value = state.callbackMinimum; return MC_NORMAL_COMPLETION;
    case RECEIVE_MEMORY_TOTAL: *value = state.receiveMemoryTotal; return MC_NORMAL_COMPLETION;
    case RECEIVE_PARSED_MAXIMUM: *value = state.receiveParsedMaximum; return MC_NORMAL_COMPLETION;
    case SPILL_FOLDER_TOTAL: *value = state.spillFolderTotal; return MC_NORMAL_COMPLETION;
  }
  return MC_INVALID_PARAMETER;
}

// Titles are compared exactly, so two that differ in letter case count as different applications.
// Ids come from a counter that only goes up, so a released id is not given to the next
// application.
MC_STATUS MC_Register_Application(int* applicationId, const char* aeTitle) {
  if (!applicationId || !aeTitle) return MC_NULL_POINTER_PARM;
  const size_t length = strlen(aeTitle);
  // 16 characters is DICOM's limit for an application entity title; an empty one is refused too.
  if (length == 0 || length > 16) return MC_INVALID_PARAMETER;
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (!state.initialized) return MC_LIBRARY_NOT_INITIALIZED;
  for (const auto& entry : state.applications)
    if (entry.second.aeTitle == aeTitle) return MC_ALREADY_REGISTERED;
  *applicationId = state.nextApplicationId++;
  // operator[] creates the entry here, with no callback set until MC_Register_Callback_Function
  // stores one.
  state.applications[*applicationId].aeTitle = aeTitle;
  return MC_NORMAL_COMPLETION;
}

// After MC_Library_Release the table is empty, so a late call returns MC_INVALID_APPLICATION_ID.
// On success the caller's variable becomes -1, so it no longer holds the old id.
MC_STATUS MC_Release_Application(int* applicationId) {
  if (!applicationId) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (state.applications.erase(*applicationId) == 0) return MC_INVALID_APPLICATION_ID;
  *applicationId = -1;
  return MC_NORMAL_COMPLETION;
}

// Each application has one callback; a second call replaces both the function and its userInfo.
// The registration goes when the application is released.
MC_STATUS MC_Register_Callback_Function(int applicationId, unsigned long tag, void* userInfo,
                                        MC_DataCallback callback) {
  if (!callback) return MC_NULL_POINTER_PARM;
  if (tag != 0x7FE00010UL) return MC_INVALID_TAG;  // only pixel data are handed to callbacks
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  auto it = state.applications.find(applicationId);
  if (it == state.applications.end()) return MC_INVALID_APPLICATION_ID;
  it->second.callback = callback;
  it->second.callbackUserInfo = userInfo;
  return MC_NORMAL_COMPLETION;
}

// The array must end with INVALID_TRANSFER_SYNTAX, the loop's only stop besides an unknown entry.
// The list is built and checked before the table is touched, so a bad entry leaves an existing
// list of that name as it was; a good one replaces it, built-in lists included.
MC_STATUS MC_NewSyntaxList(const char* name, const TRANSFER_SYNTAX* syntaxes) {
  if (!name || !syntaxes) return MC_NULL_POINTER_PARM;
  std::vector<TRANSFER_SYNTAX> list;
  for (const TRANSFER_SYNTAX* s = syntaxes; *s != INVALID_TRANSFER_SYNTAX; ++s) {
    if (*s != IMPLICIT_BIG_ENDIAN && !Toolkit::UidOf(*s)) return MC_INVALID_TRANSFER_SYNTAX;
    list.push_back(*s);
  }
  if (list.empty()) return MC_INVALID_PARAMETER;
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (!state.initialized) return MC_LIBRARY_NOT_INITIALIZED;
  state.syntaxLists[name] = list;
  return MC_NORMAL_COMPLETION;
}

// The syntax list must exist already, since the service stores only its name. Registering a known
// service name replaces that service in the table, but service lists made earlier keep their own
// copies. The two flags are ignored.
MC_STATUS MC_NewServiceFromUID(const char* serviceName, const char* sopClassUid, const char* syntaxListName,
                               int /*flagB*/, int /*flagA*/) {
  if (!serviceName || !sopClassUid || !syntaxListName) return MC_NULL_POINTER_PARM;
  if (!*serviceName || !*sopClassUid) return MC_INVALID_PARAMETER;
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (!state.initialized) return MC_LIBRARY_NOT_INITIALIZED;
  if (!state.syntaxLists.count(syntaxListName)) return MC_INVALID_SYNTAX_LIST_NAME;
  state.services[serviceName] = Toolkit::Service{serviceName, sopClassUid, syntaxListName};
  return MC_NORMAL_COMPLETION;
}

// The array of names must end with a null pointer. Services are copied in the given order, so
// later changes to the service table do not reach this list. An unknown name returns before
// anything is stored, which keeps an older list of the same name intact.
MC_STATUS MC_NewProposedServiceList(const char* listName, const char** serviceNames) {
  if (!listName || !serviceNames) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (!state.initialized) return MC_LIBRARY_NOT_INITIALIZED;
  std::vector<Toolkit::Service> services;
  for (const char** name = serviceNames; *name; ++name) {
    auto service = state.services.find(*name);
    if (service == state.services.end()) return MC_INVALID_SERVICE_NAME;
    services.push_back(service->second);
  }
  state.serviceLists[listName] = services;
  return MC_NORMAL_COMPLETION;
}

// When several services share the UID, the one found first in the table is reported, which need
// not be the one registered last.
MC_STATUS MC_Get_MergeCOM_Service(const char* sopClassUid, char* serviceName, int size) {
  if (!sopClassUid || !serviceName || size <= 0) return MC_NULL_POINTER_PARM;
  const Toolkit::Service* service = State::Get().ServiceOfUid(sopClassUid);
  if (!service) return MC_INVALID_SERVICE_NAME;
  if (static_cast<int>(service->name.size()) >= size) return MC_BUFFER_TOO_SMALL;
  Toolkit::CopyText(service->name, size, serviceName);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Get_UID_From_MergeCOM_Service(const char* serviceName, char* uid, int size) {
  if (!serviceName || !uid || size <= 0) return MC_NULL_POINTER_PARM;
  const Toolkit::Service* service = State::Get().ServiceNamed(serviceName);
  if (!service) return MC_INVALID_SERVICE_NAME;
  if (static_cast<int>(service->sopClassUid.size()) >= size) return MC_BUFFER_TOO_SMALL;
  Toolkit::CopyText(service->sopClassUid, size, uid);
  return MC_NORMAL_COMPLETION;
}

// IMPLICIT_BIG_ENDIAN is refused here although MC_NewSyntaxList accepts it, because there is no
// UID to return.
MC_STATUS MC_Get_Transfer_Syntax_From_Enum(TRANSFER_SYNTAX syntax, char* uid, int size) {
  if (!uid || size <= 0) return MC_NULL_POINTER_PARM;
  const char* text = Toolkit::UidOf(syntax);
  if (!text) return MC_INVALID_TRANSFER_SYNTAX;
  if (static_cast<int>(strlen(text)) >= size) return MC_BUFFER_TOO_SMALL;
  Toolkit::CopyText(text, size, uid);
  return MC_NORMAL_COMPLETION;
}

// The UID must match a table row exactly; padding or blanks make it unknown. In that case *syntax
// is still written, as INVALID_TRANSFER_SYNTAX, so the caller's old value is lost.
MC_STATUS MC_Get_Enum_From_Transfer_Syntax(const char* uid, TRANSFER_SYNTAX* syntax) {
  if (!uid || !syntax) return MC_NULL_POINTER_PARM;
  *syntax = Toolkit::FromUid(uid);
  return *syntax == INVALID_TRANSFER_SYNTAX ? MC_INVALID_TRANSFER_SYNTAX : MC_NORMAL_COMPLETION;
}
