/*
 * Opens a study through its server's broker and then works on it through a CORBA study transport
 * held in impl_. Create must succeed first: it looks the broker up, opens the study with retries
 * and builds impl_, which the later operations reach through Impl or Forward. OpenStudyDoc then
 * reads the study document from the server and fills the metadata with it. The remaining overrides
 * either call the study reference directly under Guarded or pass their data through
 * ToAncillaryComponent before forwarding it.
 */
#include "soloframe/Transport/Corba/SACORBAStudyTransport.h"

#include <chrono>
#include <thread>

#include "ifacestubs/VqkStudyFile.h"
#include "platform/Log.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Transport/Corba/CorbaExceptionText.h"
#include "soloframe/Transport/Corba/Internals/CORBAStudyTransport.h"
#include "soloframe/Transport/Corba/Internals/StudyBroker.h"
#include "soloframe/Transport/Corba/SACORBATransport.h"
#include "soloframe/Transport/Internals/StudyFileWire.h"

// The framework transport as this study transport uses it: study accesses
// are audited by the server when the study is opened, so the audit-log hook
// does nothing.
class SACORBAStudyTransportImpl : public CORBAStudyTransport {
 public:
  using CORBAStudyTransport::CORBAStudyTransport;
  void SendAuditLogMessage(const ACE_CString&) override {}
};

namespace {

// The study broker that the broker connection names. Raises
// Framework::Client when there is no host (the message shows the study's
// URL), Framework::Server when the connection does not resolve or names no
// broker.
VqkStudyFile::VqkStudyBroker_var LookupStudyBroker(SACORBATransport* transport, const ACE_CString& host,
                                                   const ACE_CString& brokerConnection, const VqkStudyURL& shownURL) {
  Framework::ErrorManager& errors = Framework::ErrorManager::Instance();
  if (host.length() == 0)
    errors.ClientError(Framework::MessageText(Framework::MSG_NO_STUDY_HOST, shownURL.url().c_str()), __FILE__,
                       __LINE__);
  CORBA::Object_var object;
  // Only the resolving of the string is turned into a server error here. Narrow runs after this
  // block, so a CORBA exception it raises leaves Create unchanged.
  try {
    object = transport->GetORB()->string_to_object(brokerConnection.c_str());
  } catch (const CORBA::Exception& e) {
    errors.ServerError(Framework::MessageText(Framework::MSG_BROKER_NOT_RESOLVED, CorbaExceptionText(e)), __FILE__,
                       __LINE__);
  }
  VqkStudyFile::VqkStudyBroker_var broker = StudyBroker::Narrow(object.in());
  if (CORBA::is_nil(broker.in()))
    errors.ServerError(Framework::MessageText(Framework::MSG_BROKER_NOT_NARROWED, brokerConnection.c_str()),
                       __FILE__, __LINE__);
  return broker;
}

// Runs a read of the study document, raising its failures as the header
// says.
template <class Call>
auto WithStudyDocErrors(Call call) -> decltype(call()) {
  // The order of the handlers matters: Calpeno::Internal is itself a CORBA exception, so it must
  // be caught before the general handler or its reason would be lost in a communication error. The
  // last handler takes standard exceptions, such as a failed allocation while the reply is copied.
  Framework::ErrorManager& errors = Framework::ErrorManager::Instance();
  try {
    return call();
  } catch (const Calpeno::Internal& e) {
    errors.ServerError(Framework::MessageText(Framework::MSG_SERVER_INTERNAL_ERROR, e.Reason.in()), __FILE__,
                       __LINE__);
  } catch (const CORBA::Exception& e) {
    errors.CommunicationError(Framework::MessageText(Framework::MSG_COMMUNICATION_FAILED, CorbaExceptionText(e)),
                              __FILE__, __LINE__);
  } catch (const std::exception& e) {
    errors.ClientError(Framework::MessageText(Framework::MSG_CLIENT_ERROR, e.what()), __FILE__, __LINE__);
  }
}

}  // namespace

// Nothing is sent to a server here; impl_ stays empty until Create.
SACORBAStudyTransport::SACORBAStudyTransport(const VqkStudyURL& url, SACORBATransport* transport,
                                             HostLocation location)
    : SAForwardingStudyTransport(url.suid(), url.host(), true, location),
      url_(std::make_unique<VqkStudyURL>(url)),
      transport_(transport) {}

// Defined here because destroying impl_ needs the complete SACORBAStudyTransportImpl, which the
// header cannot see.
SACORBAStudyTransport::~SACORBAStudyTransport() = default;

int SACORBAStudyTransport::Create(const ACE_CString& studyUID, const VqkStudyURL& url, const ACE_CString& patientName,
                                  const ACE_CString& patientID, const ACE_CString& accessionNumber,
                                  bool withoutStudyReference, const ACE_CString& brokerConnection, bool isWAN,
                                  StudyFileTypes::AccessType accessType) {
  SetIsWAN(isWAN);
  // The url argument supplies the host and the address to open, while the constructor's url_ is
  // shown in the lookup's messages and given to the new transport.
  VqkStudyFile::VqkStudyBroker_var broker = LookupStudyBroker(GetTransport(), url.host(), brokerConnection, *url_);

  VqkStudyFile::AuditInfo audit;
  audit.PatientName = patientName.c_str();
  audit.PatientID = patientID.c_str();
  audit.AccessionNumber = accessionNumber.c_str();
  // The user fields go out blank or as Unknown; only the access type depends on the caller.
  VqkStudyFile::UserInfo user;
  user.AlternateUserID = "";
  user.UserID = "";
  user.ApplicationInfo = "Unknown";
  user.IPAddresses = "";
  user.UserLocation = "";
  user.StudyAccessType = StudyFileWire::ToWire(accessType);

  VqkStudyFile::VqkStudy_var study;
  int64_t spentMs = 0;
  // Only system exceptions are retried; a user exception from the broker ends Create at once.
  // impl_ is not touched until an open succeeds, so a failed Create leaves it as it was.
  for (int attempt = 1;; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    try {
      study = broker->open(url.url().c_str(), studyUID.c_str(), audit, user);
      break;
    } catch (const CORBA::SystemException& e) {
      const auto failedAfter = std::chrono::steady_clock::now() - start;
      const int64_t totalMs =
          spentMs + std::chrono::duration_cast<std::chrono::milliseconds>(failedAfter).count();
      // The budget covers all tries and pauses together. Say the first try fails after 700 ms and
      // the pause takes 100 ms: spentMs is 800, and a second failure 300 ms later gives a totalMs
      // of 1100 to compare. The test on attempt keeps a slow first failure from using up the
      // budget alone, so a second try still follows if the attempt limit allows it.
      if (attempt >= kMaxOpenAttempts || (totalMs > kOpenRetryBudgetMs && attempt >= 2)) {
        CALPENO_LOG(LM_ERROR, "TVSAMetaInfo::CreateTransport() for '%C' caught CORBA Exception:'%C'\n",
                    url.host().c_str(), CorbaExceptionText(e).c_str());
        // Rethrown as the original CORBA exception, not as a framework error.
        throw;
      }
      CALPENO_LOG(LM_WARNING, "TVSAMetaInfo::CreateTransport() will retry for '%C'\n", url.host().c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(kOpenRetryPauseMs));
      // The pause counts towards the time spent on this attempt.
      spentMs +=
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }
  }
  // The study has been opened on the server even when the caller wants no reference. The transport
  // then holds nil, and OpenStudyDoc answers with a client error.
  VqkStudyFile::VqkStudy_ptr reference =
      withoutStudyReference ? VqkStudyFile::VqkStudy::_nil() : study.in();
  SACORBATransport::ApplyCallTimeout(reference, VqkStudyFile::VqkStudy::_PD_repoId);
  // The one reference serves both as the metadata study and as the image study.
  impl_ = std::make_unique<SACORBAStudyTransportImpl>(*url_, reference, reference);
  ShareErrorCount(*impl_);
  return 0;
}

// Guards against use before a successful Create. The dereference below relies on ClientError
// throwing, since impl_ is null in that case.
SACORBAStudyTransportImpl& SACORBAStudyTransport::Impl() const {
  if (!impl_)
    Framework::ErrorManager::Instance().ClientError(
        Framework::MessageText(Framework::MSG_CLIENT_ERROR, "the study " + std::string(GetStudyUID().c_str()) +
                                                                " was never opened"),
        __FILE__, __LINE__);
  return *impl_;
}

// Asking for the forwarding target before Create raises the client error from Impl.
StudyTransport& SACORBAStudyTransport::Forward() const { return Impl(); }

// Copies the entities of the reply into two parallel arrays, where index i pairs a name with its
// data, and returns what the metadata's Init makes of them. The reference is checked before the
// call, outside the error wrapper, so a missing one is reported with its own message.
bool SACORBAStudyTransport::OpenStudyDoc() {
  VqkStudyFile::VqkStudy_ptr study = Impl().GetStudyRef();
  if (CORBA::is_nil(study))
    Framework::ErrorManager::Instance().ClientError(
        Framework::MessageText(Framework::MSG_CLIENT_ERROR, "the study " + std::string(GetStudyUID().c_str()) +
                                                                " was opened without a study reference"),
        __FILE__, __LINE__);
  return WithStudyDocErrors([&] {
    // The _var frees the reply when the lambda ends, also when something throws.
    VqkStudyFile::XmlEntities_var entities = study->GetStudyDoc(false);
    const CORBA::ULong count = entities->length();
    std::vector<Framework::ByteString> names(count), data(count);
    for (CORBA::ULong i = 0; i < count; ++i) {
      const VqkStudyFile::XmlEntity& entity = entities[i];
      // A null name stays a null name.
      if (entity.Uri.in()) names[i] = std::string(entity.Uri.in());
      const char* bytes = reinterpret_cast<const char*>(entity.Data.get_buffer());
      // Copied by length, not up to a terminator, so zero bytes inside the data survive.
      data[i] = std::string(bytes, bytes + entity.Data.length());
    }
    // An empty reply still reaches Init, with a count of 0.
    return GetMetaData().Init(names.data(), data.data(), static_cast<int>(count));
  });
}

// The user is not sent to the server. Guarded is needed because this calls the reference directly,
// and it turns a CORBA failure into the framework's exceptions.
void SACORBAStudyTransport::DeletePresentationState(const ACE_CString& name, const ACE_CString*) {
  Impl().Guarded([&] { Impl().GetStudyRef()->DeletePresentationState(name.c_str()); });
}
int SACORBAStudyTransport::RecoverDeletedImages(const unsigned char* data, long length, const ACE_CString* user) {
  // The converted component is dropped; the call comes first so that anything it raises stops the
  // request before it is forwarded.
  ToAncillaryComponent(data, static_cast<int>(length));
  return Impl().RecoverDeletedImages(data, length, user);
}
long SACORBAStudyTransport::GetStudyInformation(StudyFileTypes::StudyInformation item) {
  // The item is translated to the interface's own enumeration before it is sent.
  return Impl().Guarded([&] { return Impl().GetStudyRef()->GetStudyInformation(StudyFileWire::ToWire(item)); });
}
int SACORBAStudyTransport::AddAncillaryComponent(const ACE_CString& name, const unsigned char* data, int length) {
  // As in RecoverDeletedImages, the conversion runs ahead of the forwarding and its result is not
  // kept; the raw bytes are what is passed on.
  ToAncillaryComponent(data, length);
  return Impl().AddAncillaryComponent(name, data, length);
}
