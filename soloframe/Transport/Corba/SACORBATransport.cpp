/*
 * Starts and stops an omniORB client and uses it for the broker calls made outside an opened
 * study: deleting a study and storing a DICOM file. Init comes first, since both calls pass the
 * ORB it leaves in orb_ to StudyBroker::Find, and Shutdown drops that reference again. The ORB
 * belongs to one transport object, whereas the client initializer and the image time-out are
 * shared by the whole process. CORBA exceptions from ORB start, shutdown and the broker calls are
 * caught here and logged, so callers see only a return value.
 */
#include "soloframe/Transport/Corba/SACORBATransport.h"

#include <ace/INET_Addr.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "ifacestubs/OrbSetup.h"
#include "ifacestubs/Sarnith.h"
#include "ifacestubs/VqkStudyFile.h"
#include "platform/Log.h"
#include "soloframe/Framework/Settings.h"
#include "soloframe/Transport/Corba/CorbaExceptionText.h"
#include "soloframe/Transport/Corba/Internals/Client_ORBInitializer.h"
#include "soloframe/Transport/Corba/Internals/NetworkEndpointSelector.h"
#include "soloframe/Transport/Corba/Internals/StudyBroker.h"
#include "xml/MSXml/XmlDocument.h"

namespace {

// The client initializer, made and applied once per process.
std::once_flag g_initializerOnce;
std::unique_ptr<Client_ORBInitializer> g_initializer;

// The image time-out in microseconds; 0 until InitTimeout.
std::atomic<int64_t> g_imageTimeoutMicroseconds{0};

}  // namespace

SACORBATransport::SACORBATransport() = default;

SACORBATransport::~SACORBATransport() { Shutdown(); }

// The first element stands where a program name would, because ORB initialisation reads its
// options after argv[0]. Level 4 gives three arguments: calpeno, -ORBtraceLevel, 4; level 0 gives
// the name alone.
std::vector<std::string> SACORBATransport::OrbArguments(uint32_t debugLevel) {
  std::vector<std::string> arguments{"calpeno"};
  if (debugLevel >= 1 && debugLevel <= FrameworkSettings::kMaxCorbaDebuggingLevel) {
    arguments.push_back("-ORBtraceLevel");
    arguments.push_back(std::to_string(debugLevel));
  }
  return arguments;
}

int SACORBATransport::Init(const ACE_CString& server, bool encryption, bool networkSelector) {
  encryption_ = encryption;
  // Each Init switches this off again, so SetUseEncryptAllCoeff has to be called after it.
  encryptAllCoefficients_ = false;

  bool initializerMade = true;
  // The encryption flag of the first Init is the one the initializer keeps; a later Init skips
  // this block, and its own flag reaches only the ORB options and the address filter.
  std::call_once(g_initializerOnce, [encryption, &initializerMade] {
    try {
      g_initializer = std::make_unique<Client_ORBInitializer>(encryption);
      g_initializer->pre_init();
    } catch (const std::bad_alloc&) {
      initializerMade = false;
    }
  });
  if (!initializerMade) {
    errno = ENOMEM;
    return -1;
  }

  const uint32_t debugLevel = FrameworkSettings::CorbaDebuggingLevel();
  NetworkEndpointSelector::SetDebugLevel(debugLevel);
  std::vector<std::string> arguments = OrbArguments(debugLevel);
  std::vector<char*> argv;
  // argv points into the strings of arguments, which must therefore neither change nor go away
  // before initOrb returns.
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  int argc = static_cast<int>(arguments.size());
  const auto optionPairs = Client_ORBInitializer::OrbOptions(encryption);
  // A flat list that initOrb reads as rows of two pointers: one option makes four entries, its
  // name and value and then the closing null row. The pointers borrow from optionPairs, which has
  // to outlive the call.
  std::vector<const char*> options;  // name, value, ..., null, null
  for (const auto& option : optionPairs) {
    options.push_back(option.first.c_str());
    options.push_back(option.second.c_str());
  }
  options.push_back(nullptr);
  options.push_back(nullptr);
  try {
    CORBA::ORB_var orb =
        IfaceStubs::initOrb(argc, argv.data(), reinterpret_cast<const char* const(*)[2]>(options.data()));
    // Every connection the ORB makes, whatever its reference, waits at most
    // this long (the setting is bounded, so the product cannot wrap).
    const uint64_t connectMilliseconds = uint64_t(FrameworkSettings::ConnTimeoutSeconds()) * 1000u;
    omniORB::setClientConnectTimeout(static_cast<CORBA::ULong>(connectMilliseconds));
    if (networkSelector) NetworkEndpointSelector::Install();
    // Ownership moves to the member only as the last step, so an exception above releases the new
    // ORB through the local variable.
    orb_ = orb._retn();
  } catch (const CORBA::Exception& e) {
    CALPENO_LOG(LM_ERROR, "SACORBATransport::Init: the ORB did not start: %C\n", CorbaExceptionText(e).c_str());
    return -1;
  }
  InitTimeout();

  if (networkSelector) {
    ACE_INET_Addr address;
    if (!server.empty() && address.set(static_cast<u_short>(0), server.c_str(), 1, AF_INET) == 0 &&
        address.get_ip_address() != 0) {
      NetworkEndpointSelector::SetFilter(address.get_ip_address(), NetworkEndpointSelector::kNetmask24, encryption);
    } else {
      // Without the server's address there is no network to keep: every
      // address stays (filtering on 0.0.0.0/24 would leave none).
      CALPENO_LOG(LM_WARNING, "SACORBATransport::Init: cannot resolve the server '%C'; server addresses are not "
                              "filtered\n", server.c_str());
      NetworkEndpointSelector::SetFilter(0, 0, encryption);
    }
  }
  return 0;
}

void SACORBATransport::InitTimeout() {
  const uint32_t seconds = FrameworkSettings::ImageTimeoutSeconds();
  // Without a setting: 0 seconds and 10 microseconds, which the hook reads
  // as no time-out.
  g_imageTimeoutMicroseconds.store(seconds != 0 ? int64_t(seconds) * 1000000 : 10);
  CALPENO_LOG(LM_DEBUG, "SACORBATransport::InitTimeout: Using an image timeout of %d seconds\n",
              static_cast<int>(ImageTimeout().sec()));
}

// A single load supplies both parts, so they belong to the same setting even if InitTimeout runs
// meanwhile: 30000000 gives 30 s and 0 µs, 10 gives 0 s and 10 µs.
ACE_Time_Value SACORBATransport::ImageTimeout() {
  const int64_t microseconds = g_imageTimeoutMicroseconds.load();
  return ACE_Time_Value(static_cast<time_t>(microseconds / 1000000), static_cast<suseconds_t>(microseconds % 1000000));
}

ACE_Time_Value SACORBATransport::ImageTimeoutFor(const char* repositoryId) {
  if (!repositoryId || !*repositoryId || std::string(repositoryId) == Sarnith::Query::_PD_repoId)
    return ACE_Time_Value::zero;
  const ACE_Time_Value timeout = ImageTimeout();
  return timeout.sec() != 0 ? timeout : ACE_Time_Value::zero;
}

void SACORBATransport::ApplyCallTimeout(CORBA::Object_ptr object, const char* repositoryId) {
  if (CORBA::is_nil(object)) return;
  const ACE_Time_Value timeout = ImageTimeoutFor(repositoryId);
  // omniORB takes milliseconds, so 30 s is passed as 30000. A zero time-out makes no call and
  // leaves the reference as it was.
  if (timeout != ACE_Time_Value::zero) omniORB::setClientCallTimeout(object, static_cast<CORBA::ULong>(timeout.msec()));
}

// A second call finds a nil reference and does nothing, so the destructor may follow an explicit
// Shutdown. The reference is dropped even when the ORB raises an exception.
int SACORBATransport::Shutdown() {
  if (CORBA::is_nil(orb_.in())) return 0;
  try {
    // Waits for the shutdown to complete before the ORB is destroyed.
    orb_->shutdown(true);
    orb_->destroy();
  } catch (const CORBA::Exception& e) {
    CALPENO_LOG(LM_ERROR, "SACORBATransport::Shutdown: %C\n", CorbaExceptionText(e).c_str());
  }
  orb_ = CORBA::ORB::_nil();
  CALPENO_LOG(LM_DEBUG, "SACORBATransport::Shutdown: Orb Shut Down\n");
  return 0;
}

int SACORBATransport::svc() {
  orb_->run();
  CALPENO_LOG(LM_DEBUG, "SACORBATransport::svc: Thread Shutting Down\n");
  return 0;
}

bool SACORBATransport::DeleteStudy(const ACE_CString& studyUID, const ACE_CString& keyInformation) {
  XmlDocument document;
  if (!document.LoadXml(keyInformation.c_str())) return false;
  const XmlNode studyInfo = document.SelectNode("StudyInfo");
  if (studyInfo.IsNULL()) return false;
  std::vector<XmlNode> endpoints;
  studyInfo.SelectNodes("EndPointInfo", endpoints);
  // With no server named, the loop would ask nobody and still report success.
  if (endpoints.empty()) return false;

  bool allDeleted = true;
  for (const XmlNode& endpoint : endpoints) {
    const ACE_CString connection = endpoint.SelectNode("vqkconstring").InnerText();
    const ACE_CString url = endpoint.SelectNode("url").InnerText();
    VqkStudyFile::VqkStudyBroker_var broker;
    if (!StudyBroker::Find(orb_.in(), connection, broker)) return false;
    try {
      broker->Delete(url.c_str(), studyUID.c_str());
    } catch (const CORBA::Exception& e) {
      // The other servers are still asked; the study stays on this one.
      CALPENO_LOG(LM_ERROR, "SACORBATransport::DeleteStudy: Delete Study Failed for '%C' on '%C': %C\n",
                  studyUID.c_str(), url.c_str(), CorbaExceptionText(e).c_str());
      // Remembered rather than returned: if the second of three servers fails, the third is still
      // asked and the result is false.
      allDeleted = false;
    }
  }
  return allDeleted;
}

// Here keyInformation is the connection string itself, not the XML that DeleteStudy parses.
bool SACORBATransport::StoreDICOM(const ACE_CString& keyInformation, const unsigned char* bytes, unsigned int length) {
  VqkStudyFile::VqkStudyBroker_var broker;
  if (!StudyBroker::Find(orb_.in(), keyInformation, broker)) return false;
  try {
    VqkStudyFile::DICOMPart10File file;
    // The length is set first because that allocates the buffer the bytes are copied into. With
    // length 0 the bytes pointer is not read.
    file.Data.length(length);
    if (length != 0) std::copy(bytes, bytes + length, file.Data.get_buffer());
    const CORBA::Long result = broker->storeDICOM(file, -1, true);
    if (result < 0) {
      CALPENO_LOG(LM_ERROR, "SACORBATransport::StoreDICOM: the server refused the object (%d)\n", int(result));
      return false;
    }
  } catch (const CORBA::Exception& e) {
    CALPENO_LOG(LM_ERROR, "SACORBATransport::StoreDICOM: %C\n", CorbaExceptionText(e).c_str());
    return false;
  }
  return true;
}
