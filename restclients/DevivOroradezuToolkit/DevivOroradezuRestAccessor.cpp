/*
 * Turns calls about studies, instances and their components into REST requests. A method formats
 * its URL into a buffer owned by the object, completes a relative URL with the configured
 * study-authority host, and hands a resource object to the underlying accessor. Plain retrievals
 * pass through Read, which limits the answer's length; retrievals that send a body use
 * ReadWithBody; creates, updates and deletes go to the accessor directly. Without a host for a
 * relative URL, the caller gets an invalid-URI status and no request is made. The buffer is shared
 * and not locked here, so calls on one object must not overlap.
 */
#include "restclients/DevivOroradezuToolkit/DevivOroradezuRestAccessor.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "basekit/Base/Text/PercentEncoding.h"
#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/WholeBodyStreamer.h"
#include "restclients/DevivOroradezuToolkit/RestCoefficients.h"
#include "restclients/DevivOroradezuToolkit/RestComponent.h"
#include "restclients/DevivOroradezuToolkit/RestComponentSizeInformation.h"
#include "restclients/DevivOroradezuToolkit/RestDicomCommit.h"
#include "restclients/DevivOroradezuToolkit/RestDicomImport.h"
#include "restclients/DevivOroradezuToolkit/RestEditAncillaryComp.h"
#include "restclients/DevivOroradezuToolkit/RestImageComponentCrc.h"
#include "restclients/DevivOroradezuToolkit/RestImageEntity.h"
#include "restclients/DevivOroradezuToolkit/RestInitImageEntity.h"
#include "restclients/DevivOroradezuToolkit/RestLogMessage.h"
#include "restclients/DevivOroradezuToolkit/RestModalityLutInVersionInfo.h"
#include "restclients/DevivOroradezuToolkit/RestMoveImagesInfo.h"
#include "restclients/DevivOroradezuToolkit/RestPingEntity.h"
#include "restclients/DevivOroradezuToolkit/RestPresentationStateNames.h"
#include "restclients/DevivOroradezuToolkit/RestStudyAuditMessage.h"
#include "restclients/DevivOroradezuToolkit/RestStudyDataEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyDocEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyFileSizeEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyInformation.h"
#include "restclients/DevivOroradezuToolkit/RestStudyLastUpdate.h"
#include "restclients/DevivOroradezuToolkit/RestStudyMigrate.h"
#include "restclients/DevivOroradezuToolkit/RestStudyMigrateStat.h"
#include "restclients/DevivOroradezuToolkit/RestVolumesEntity.h"
#include "restclients/DevivOroradezuToolkit/StreamBasedResources.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;
using Rest::Toolkit::ContextCreate;
using Rest::Toolkit::ContextDelete;
using Rest::Toolkit::ContextRetrieve;
using Rest::Toolkit::ContextUnspecified;
using Rest::Toolkit::ContextUpdate;
using Rest::Toolkit::ERestOperationalContext;
using Rest::Toolkit::IResourceMetadata;
using Rest::Toolkit::IResourceStreamer;
using Rest::Toolkit::IRestResource;
using Rest::Toolkit::RestAccessorFactory;
using Rest::Toolkit::StatusFailed;
using Rest::Toolkit::StatusInvalidArgument;
using Rest::Toolkit::StatusInvalidUri;

const std::string DevivOroradezuRestAccessor::UnknownStackId;

namespace {

// A starting size and not a limit: it holds 4096 characters and the terminating zero, and
// FormatUrl enlarges the buffer for a longer URL.
constexpr uint32_t InitialUrlBufferBytes = 4097;

// What an answer may hold, by what the resource reading it can hold: a few
// fixed fields or short texts; a document or a list; a component's bytes,
// whose sizes are 32-bit.
constexpr uint64_t kRecordAnswerBytes = 1u << 20;
// Component answers may be as long as the streamer itself permits, where a record is stopped at
// 1048576 bytes.
constexpr uint64_t kComponentAnswerBytes = Internals::WholeBodyStreamer::kMaxBodyBytes;

// The formats put a slash behind the preamble, so it ends without one. As it has no scheme or
// host, URLs built on it are relative and need the study-authority URI.
const char* const DefaultPreamble = "ResultsAuthority/Study";
const char* const NoUriText = "No study-authority URI is configured for a relative URL";
const char* const LogResultZeroText = "Error: LogResult evaluated to 0 after a LogMessage request";

// Each path segment and query value goes out percent-encoded, so the server
// reads back exactly what was given; a DICOM UID stays as it is.
std::string Encoded(const std::string& text) { return Calpeno::PercentEncode(text); }

// Used for the F parameter of coefficient requests. Flags are not spelled alike across the
// service: StoreDicom sends "true" or "false" and DicomImport sends 1 or 0, so this helper does
// not fit there.
const char* YesNo(bool value) { return value ? "Y" : "N"; }

}  // namespace

// ---- construction and configuration ----

DevivOroradezuRestAccessor::DevivOroradezuRestAccessor(const std::string& protocol, const std::string& backEnd,
                                                       IAuthenticationProvider* provider)
    : provider_(provider), preamble_(DefaultPreamble) {
  // Allocated with malloc because FormatUrl enlarges it with realloc; it must be released with
  // free and not with delete.
  urlBuffer_ = static_cast<char*>(std::malloc(InitialUrlBufferBytes));
  if (!urlBuffer_) throw std::bad_alloc();
  // Keeps the buffer a valid, empty string before the first URL is formatted.
  urlBuffer_[0] = '\0';
  urlBufferCapacity_ = InitialUrlBufferBytes;
  // Empty names select HTTP over WinHttp. The accessor comes from the factory and has to go back
  // to it, which the destructor does.
  rest_ = RestAccessorFactory::CreateRestAccessor(protocol.empty() ? "HTTP" : protocol,
                                                  backEnd.empty() ? "WinHttp" : backEnd);
  // Set at once, so that even an object nobody configures has a call deadline.
  rest_->SetAccessorCallDeadline(kDefaultCallDeadlineSeconds);
}

DevivOroradezuRestAccessor::~DevivOroradezuRestAccessor() {
  RestAccessorFactory::DestroyRestAccessor(rest_);
  std::free(urlBuffer_);
  urlBuffer_ = nullptr;
  urlBufferCapacity_ = 0;
}

// The preamble goes into URLs as it stands, without percent-encoding, because its slashes separate
// path segments. A changed preamble applies from the next request on.
void DevivOroradezuRestAccessor::SetPreamble(const std::string& preamble) { preamble_ = preamble; }
const std::string& DevivOroradezuRestAccessor::GetPreamble() const { return preamble_; }
// Scheme, host and port are what requests take from this URI; a path in it is not used. It has to
// be set before a request with a relative URL.
void DevivOroradezuRestAccessor::SetDevivOroradezuUri(const UriParser& uri) { authorityUri_ = uri; }
const DevivOroradezuRestAccessor::UriParser& DevivOroradezuRestAccessor::GetDevivOroradezuUri() const {
  return authorityUri_;
}
// Changes two settings unless a deadline was given explicitly: the time-out itself and an overall
// call deadline derived from it, so that a longer time-out is not cut short by the old deadline.
void DevivOroradezuRestAccessor::SetAccessorTimeOutInterval(int seconds) {
  rest_->SetAccessorTimeOutInterval(seconds);
  // A deadline the caller chose wins, whichever of the two setters is called later.
  if (callDeadlineSet_) return;
  // Multiplied in 64 bits, since a large number of seconds times the factor could overflow an int.
  // Zero or a negative time-out gives no usable product, so the default deadline is used.
  const long long derived = seconds > 0 ? static_cast<long long>(seconds) * kCallDeadlinePerTimeOut
                                        : kDefaultCallDeadlineSeconds;
  // A product beyond INT_MAX is held at INT_MAX, because a plain cast could turn it into a
  // negative deadline.
  rest_->SetAccessorCallDeadline(derived > INT_MAX ? INT_MAX : static_cast<int>(derived));
}
int DevivOroradezuRestAccessor::GetAccessorTimeOutInterval() const { return rest_->GetAccessorTimeOutInterval(); }
void DevivOroradezuRestAccessor::SetAccessorCallDeadline(int seconds) {
  // Nothing here resets this flag, so after one call the deadline no longer follows the time-out
  // for the rest of the object's life.
  callDeadlineSet_ = true;
  rest_->SetAccessorCallDeadline(seconds);
}
int DevivOroradezuRestAccessor::GetAccessorCallDeadline() const { return rest_->GetAccessorCallDeadline(); }
// The callbacks are handed to the underlying accessor and not stored here as well; the getters ask
// that accessor for them.
void DevivOroradezuRestAccessor::SetOutgoingDataCallback(TSharedPtr<IOutgoingDataCallback> callback) {
  rest_->SetOutgoingDataCallback(callback);
}
void DevivOroradezuRestAccessor::SetIncomingDataCallback(TSharedPtr<IIncomingDataCallback> callback) {
  rest_->SetIncomingDataCallback(callback);
}
DevivOroradezuRestAccessor::TSharedPtr<Transport::Common::IOutgoingDataCallback>
DevivOroradezuRestAccessor::GetOutgoingDataCallback() {
  return rest_->GetOutgoingDataCallback();
}
DevivOroradezuRestAccessor::TSharedPtr<Transport::Common::IIncomingDataCallback>
DevivOroradezuRestAccessor::GetIncomingDataCallback() {
  return rest_->GetIncomingDataCallback();
}

// ---- URLs ----

size_t DevivOroradezuRestAccessor::FormatUrl(const char* format, va_list arguments) {
  // The first vsnprintf uses up its argument list. The copy has to be made before that, or there
  // would be nothing left to format from once the buffer has grown.
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(urlBuffer_, urlBufferCapacity_, format, arguments);
  // A negative result is a formatting error. The buffer is emptied so that neither a partial URL
  // nor the previous one can be parsed as this request's.
  if (length < 0) {
    va_end(again);
    urlBuffer_[0] = '\0';
    return 0;
  }
  // vsnprintf returns the full length even when it had to cut the text. With 4097 bytes a URL of
  // 4096 characters fits; one of 4097 needs 4098 and takes this branch. The sum is done in 64 bits
  // so that the added 1 cannot overflow an int.
  if (static_cast<uint64_t>(length) + 1 > urlBufferCapacity_) {
    // Grown to the URL with its terminating zero, never shrunk.
    const uint32_t wanted = static_cast<uint32_t>(length) + 1;
    // The result goes into its own variable because a failed realloc returns null and leaves the
    // old block valid. The member must keep pointing to that block for the destructor to free it.
    char* grown = static_cast<char*>(std::realloc(urlBuffer_, wanted));
    if (!grown) {
      // va_end is due on this way out as well, since the throw skips the one at the end.
      va_end(again);
      throw std::bad_alloc();
    }
    urlBuffer_ = grown;
    urlBufferCapacity_ = wanted;
    // The first pass left a shortened text, so the URL is written again in full from the copied
    // arguments.
    std::vsnprintf(urlBuffer_, urlBufferCapacity_, format, again);
  }
  va_end(again);
  return static_cast<size_t>(length);
}

// Reads the formatted URL into uri and fills in what a relative one lacks. False means that the
// URL is relative and no study-authority host is configured; the caller must then send nothing.
bool DevivOroradezuRestAccessor::ParseUrlBuffer(UriParser& uri) {
  uri.ParseUriStringDirectly(urlBuffer_, true);
  // An absolute URL is used as it is, even if it names another host than the configured one. That
  // happens with an absolute preamble, or with a full coefficient URL passed in by the caller.
  if (!uri.IsRelativeUri()) return true;
  // Scheme, host and port of the study-authority URI; its user information
  // stays out of request URLs.
  if (authorityUri_.GetHostname().empty()) return false;
  uri.SetScheme(authorityUri_.GetScheme());
  std::string authority = authorityUri_.GetHostname();
  // The colon is added together with the port, so a URI without one gives "host" and not "host:".
  if (!authorityUri_.GetPortNumberStr().empty()) authority += ":" + authorityUri_.GetPortNumberStr();
  uri.SetAuthority(authority);
  return true;
}

// Formats and parses in one step. The arguments must match the format exactly, so strings are
// passed with c_str(); temporaries made by Encoded live until this call returns. Encoded values
// are arguments and not part of the format, so the percent sign in "a%2Fb" is not read as a
// conversion.
bool DevivOroradezuRestAccessor::PrepareUri(UriParser& uri, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  FormatUrl(format, arguments);
  va_end(arguments);
  return ParseUrlBuffer(uri);
}

// Builds the status locally, without an exchange. The context names the operation that would have
// been sent, so the caller can still tell a failed create from a failed read.
DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::NoUri(ERestOperationalContext context) {
  return RestStatus(StatusInvalidUri, context, NoUriText);
}

// Builds the part of a coefficient URL that names the image, for example
// "ResultsAuthority/Study/1.2/Instance/3/VexelonCoeffs?V=1&P=0&sid=s". It writes to a string of
// its own because ReadCoefficients formats this text into the shared buffer, and vsnprintf must
// not read from the buffer it writes to.
std::string DevivOroradezuRestAccessor::CreateVexelonCoefficientsUrl(const std::string& studyId,
                                                                     const std::string& instanceId,
                                                                     unsigned int version, int p,
                                                                     const std::string& stackId) {
  std::string url;
  // With a null buffer and size 0 snprintf writes nothing and returns the length needed. The
  // format and arguments here must stay the same as in the second call, or the size will not fit.
  const int length = std::snprintf(nullptr, 0, "%s/%s/Instance/%s/VexelonCoeffs?V=%u&P=%d&sid=%s", preamble_.c_str(),
                                   Encoded(studyId).c_str(), Encoded(instanceId).c_str(), version, p,
                                   Encoded(stackId).c_str());
  if (length <= 0) return url;
  // One character more than the text, because snprintf also writes a terminating zero; the last
  // resize takes it off again.
  url.resize(static_cast<size_t>(length) + 1);
  std::snprintf(&url[0], url.size(), "%s/%s/Instance/%s/VexelonCoeffs?V=%u&P=%d&sid=%s", preamble_.c_str(),
                Encoded(studyId).c_str(), Encoded(instanceId).c_str(), version, p, Encoded(stackId).c_str());
  url.resize(static_cast<size_t>(length));
  return url;
}

// ---- exchanges ----

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::Read(IRestResource& resource,
                                                                        IResourceStreamer& streamer,
                                                                        const UriParser& uri, uint64_t maxBodyBytes) {
  // The answer arrives as a stream that cannot seek; the resources read
  // from a seekable one.
  Internals::WholeBodyStreamer whole(streamer, maxBodyBytes);
  // The wrapper takes the streamer's place for this exchange. It has to outlive the call, since it
  // is asked afterwards whether the answer exceeded the limit.
  RestStatus status = rest_->GetResource(resource, uri, whole, provider_);
  // An answer within the limit leaves the accessor's status as it is, whether it reports success
  // or failure.
  if (!whole.TooLong()) return status;
  // The resource never saw the answer: it was refused for its length, not
  // for what it said.
  RestStatus refused(status.GetRestStatus(), status.GetOperationalContext(),
                     "The answer was longer than the " + std::to_string(whole.MaxBodyBytes()) +
                         " bytes its resource allows");
  // The new status keeps the REST status, context and additional information of the exchange and
  // replaces the message alone, so what the server answered is not lost.
  refused.SetAdditionalInformation(status.GetAdditionalInformation());
  return refused;
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::ReadWithBody(IRestResource& resource,
                                                                                IResourceStreamer& streamer,
                                                                                IResourceMetadata* metadata,
                                                                                const UriParser& uri) {
  // The resource is given twice, to receive the answer and as the request body, along with its own
  // media type. The streamer is passed without the wrapper Read uses, so the answer is neither
  // gathered nor measured here, and the streamer has to cope with a stream that cannot seek.
  return rest_->GetResource(resource, uri, streamer, metadata, resource, resource.GetResourceRepresentation(),
                            provider_);
}

// ---- service operations ----

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::Ping(int& pingValue) {
  RestPingEntity resource;
  UriParser uri;
  RestStatus status = PrepareUri(uri, "%s/Ping", preamble_.c_str()) ? Read(resource, resource, uri, kRecordAnswerBytes)
                                                                     : NoUri(ContextRetrieve);
  // Written whether or not the request succeeded. After a failure it is whatever the resource
  // holds at that point, so callers must look at the status first.
  pingValue = resource.GetPingValue();
  return status;
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::LogMessage(int32_t firstValue,
                                                                              uint32_t secondValue,
                                                                              const std::string& firstText,
                                                                              const std::string& secondText) {
  // One object carries both directions: the constructor's values make up the message sent, and the
  // log result is read from it after the answer.
  RestLogMessage resource(firstValue, secondValue, firstText, secondText);
  UriParser uri;
  if (!PrepareUri(uri, "%s/LogMessage", preamble_.c_str())) return NoUri(ContextRetrieve);
  RestStatus status = ReadWithBody(resource, resource, &resource, uri);
  // An exchange that worked can still mean that the message was not logged. A result of 0 is then
  // turned into StatusFailed, while a failed exchange keeps its own status and message.
  if (status && resource.GetLogResult() == 0) {
    RestStatus rewritten(StatusFailed, status.GetOperationalContext(), LogResultZeroText);
    return rewritten;
  }
  return status;
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetVolumes(std::vector<std::string>& volumes) {
  RestVolumesEntity resource;
  UriParser uri;
  RestStatus status = PrepareUri(uri, "%s/SBGetVolumes", preamble_.c_str()) ? Read(resource, resource, uri)
                                                                             : NoUri(ContextRetrieve);
  // Replaces the caller's list on failure too, so earlier contents do not survive the call.
  volumes = resource.GetVolumes();
  return status;
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::TransferTest(RestTransferTest& resource, int rbs) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/TransferTest?RBS=%d", preamble_.c_str(), rbs)) return NoUri(ContextRetrieve);
  // The answer carries test data of a size the caller influences, so it gets the component limit
  // and not the small one for records.
  return Read(resource, resource, uri, kComponentAnswerBytes);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::StoreDicom(RestDicomPart10Header& resource,
                                                                              bool lc) {
  UriParser uri;
  // The path holds neither a study nor an instance, so the service is not told by the URL where
  // the file belongs. The flag goes out as a word.
  if (!PrepareUri(uri, "%s/StoreDicom?LC=%s", preamble_.c_str(), lc ? "true" : "false")) return NoUri(ContextCreate);
  // The same resource supplies the request body and receives the answer.
  return rest_->CreateResource(resource, uri, resource, true, provider_);
}

// ---- image components ----

void DevivOroradezuRestAccessor::PrepareImage(RestImageEntity& resource, const std::string& studyId) {
  // Held for the call; an empty holder throws here, before any request.
  TSharedPtr<Common::ImageEntity> entity = resource.GetImageEntity();
  // The entity is marked with the requested study, and its offset and sizes go back to 0. A
  // resource reused for a second image would otherwise carry the first one's numbers into the new
  // transfer.
  entity->SetStudyId(studyId);
  entity->SetOffset(0);
  entity->SetUsedSize(0);
  entity->SetAllocatedSize(0);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::TransferComponent(
    RestImageEntity& resource, const std::string& studyId, const std::string& instanceId, int q, int p,
    const std::string& stackId) {
  // Runs before the URL is checked, so the entity has already been reset when an invalid-URI
  // status comes back.
  PrepareImage(resource, studyId);
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/Instance/%s/TransferComponent?Q=%d&P=%d&sid=%s", preamble_.c_str(),
                  Encoded(studyId).c_str(), Encoded(instanceId).c_str(), q, p, Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  return Read(resource, resource, uri, kComponentAnswerBytes);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::TransferComponentEx(
    RestImageEntity& resource, const std::string& studyId, const std::string& instanceId, int q, int p,
    unsigned int v, const std::string& stackId) {
  // The steps are those of TransferComponent; the difference is the path name and the added
  // version.
  PrepareImage(resource, studyId);
  UriParser uri;
  // The service reads V as a signed number: 4294967295 goes out as -1.
  if (!PrepareUri(uri, "%s/%s/Instance/%s/TransferComponentEx?Q=%d&P=%d&V=%d&sid=%s", preamble_.c_str(),
                  Encoded(studyId).c_str(), Encoded(instanceId).c_str(), q, p, static_cast<int>(v),
                  Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  return Read(resource, resource, uri, kComponentAnswerBytes);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::PartialTransferComponent(
    RestImageEntity& resource, const std::string& studyId, const std::string& instanceId, int q, int p, int o, int m,
    const std::string& stackId) {
  PrepareImage(resource, studyId);
  UriParser uri;
  // Q, P, O and M go out as signed numbers exactly as given. No range is checked here, so a
  // negative value reaches the service.
  if (!PrepareUri(uri, "%s/%s/Instance/%s/TransferComponentPartial?Q=%d&P=%d&O=%d&M=%d&sid=%s", preamble_.c_str(),
                  Encoded(studyId).c_str(), Encoded(instanceId).c_str(), q, p, o, m, Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  return Read(resource, resource, uri, kComponentAnswerBytes);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::PartialTransferComponentEx(
    RestImageEntity& resource, const std::string& studyId, const std::string& instanceId, int q, int p, int o, int m,
    unsigned int v, const std::string& stackId) {
  PrepareImage(resource, studyId);
  UriParser uri;
  // Joins the O and M of the partial transfer with the V of the extended one; the version is
  // converted to signed in the same way as in TransferComponentEx.
  if (!PrepareUri(uri, "%s/%s/Instance/%s/TransferComponentPartialEx?Q=%d&P=%d&O=%d&M=%d&V=%d&sid=%s",
                  preamble_.c_str(), Encoded(studyId).c_str(), Encoded(instanceId).c_str(), q, p, o, m,
                  static_cast<int>(v), Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  return Read(resource, resource, uri, kComponentAnswerBytes);
}

// ---- coefficients ----

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetCoefficients(
    RestCoefficients& resource, const std::string& studyId, const std::string& instanceId, unsigned int version,
    int p, const std::string& stackId) {
  UriParser uri;
  // The version is written unsigned here: 4294967295 goes out as it is, where the
  // TransferComponentEx request would send -1.
  if (!PrepareUri(uri, "%s/%s/Instance/%s/VexelonCoeffs?V=%u&P=%d&sid=%s", preamble_.c_str(),
                  Encoded(studyId).c_str(), Encoded(instanceId).c_str(), version, p, Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  // The resource is request body, answer holder and metadata at once, so what it holds before the
  // call is what gets sent.
  return ReadWithBody(resource, resource, &resource, uri);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetCoefficients(
    RestCoefficients& resource, const std::string& studyId, const std::string& instanceId, unsigned int version,
    int p, bool fullLevel, int coeffLevel, int rowPartition, int colPartition, int fromQuant, int toQuant,
    const std::string& stackId) {
  // The image's URL is built first and then extended with the block selection, so this overload
  // and the one taking a URL send the same request for the same image.
  return ReadCoefficients(resource, CreateVexelonCoefficientsUrl(studyId, instanceId, version, p, stackId), fullLevel,
                          coeffLevel, rowPartition, colPartition, fromQuant, toQuant);
}

// Lets a caller build the URL once with CreateVexelonCoefficientsUrl and reuse it for many blocks.
// The URL must already contain a query, because the selection is appended with "&", and its parts
// must already be percent-encoded.
DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetCoefficients(
    RestCoefficients& resource, const std::string& url, bool fullLevel, int coeffLevel, int rowPartition,
    int colPartition, int fromQuant, int toQuant) {
  return ReadCoefficients(resource, url, fullLevel, coeffLevel, rowPartition, colPartition, fromQuant, toQuant);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::ReadCoefficients(
    RestCoefficients& resource, const std::string& url, bool fullLevel, int coeffLevel, int rowPartition,
    int colPartition, int fromQuant, int toQuant) {
  UriParser uri;
  // For a full level 2 from quant 0 to 5 this appends "&F=Y&L=2&Rw=0&Cl=0&FQ=0&TQ=5". Row and
  // column are sent even then; nothing is left out because fullLevel is true.
  if (!PrepareUri(uri, "%s&F=%s&L=%d&Rw=%d&Cl=%d&FQ=%d&TQ=%d", url.c_str(), YesNo(fullLevel), coeffLevel,
                  rowPartition, colPartition, fromQuant, toQuant))
    return NoUri(ContextRetrieve);
  return ReadWithBody(resource, resource, &resource, uri);
}

// ---- instance reads ----

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::InitImage(RestInitImageEntity& resource,
                                                                             const std::string& studyId,
                                                                             const std::string& instanceId,
                                                                             const std::string& tq,
                                                                             const std::string& stackId) {
  // The empty version makes InitImageEx leave the V parameter out of the URL.
  return InitImageEx(resource, studyId, instanceId, tq, std::string(), stackId);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::InitImageEx(
    RestInitImageEntity& resource, const std::string& studyId, const std::string& instanceId, const std::string& tq,
    const std::string& version, const std::string& stackId) {
  UriParser uri;
  // An empty version is not sent as "V=" but dropped, so the two formats differ in that one
  // parameter. A change to the path or to the other parameters has to be made in both.
  const bool prepared =
      version.empty()
          ? PrepareUri(uri, "%s/%s/Instance/%s/VexelonInitImage?TQ=%s&sid=%s", preamble_.c_str(),
                       Encoded(studyId).c_str(), Encoded(instanceId).c_str(), Encoded(tq).c_str(),
                       Encoded(stackId).c_str())
          : PrepareUri(uri, "%s/%s/Instance/%s/VexelonInitImage?TQ=%s&V=%s&sid=%s", preamble_.c_str(),
                       Encoded(studyId).c_str(), Encoded(instanceId).c_str(), Encoded(tq).c_str(),
                       Encoded(version).c_str(), Encoded(stackId).c_str());
  if (!prepared) return NoUri(ContextRetrieve);
  // No limit is named, so the default declared for Read applies.
  return Read(resource, resource, uri);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::ReadComponentByName(
    RestComponent& resource, const std::string& studyId, const std::string& instanceId, uint32_t offset,
    uint32_t chunkSize, const std::string& stackId) {
  TSharedPtr<Common::Component> component = resource.GetComponent();
  // An empty holder is reported as an invalid argument before any URL is built. The image
  // transfers differ: there an empty holder throws.
  if (!component) return RestStatus(StatusInvalidArgument, ContextUnspecified, "");
  // Study, offset and chunk size are stored before the request, and they stay in the component if
  // it fails.
  component->SetStudyId(studyId);
  component->SetOffset(offset);
  component->SetChunkSize(chunkSize);
  UriParser uri;
  // Offset and chunk size are written unsigned, so an offset of 0x80000000 goes out as 2147483648
  // and not as a negative number.
  if (!PrepareUri(uri, "%s/%s/Instance/%s/ComponentByName?OS=%u&CS=%u&sid=%s", preamble_.c_str(),
                  Encoded(studyId).c_str(), Encoded(instanceId).c_str(), offset, chunkSize, Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  return Read(resource, resource, uri, kComponentAnswerBytes);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetComponentByName(
    RestComponent& resource, const std::string& studyId, const std::string& instanceId, uint32_t offset,
    uint32_t chunkSize, const std::string& stackId) {
  return ReadComponentByName(resource, studyId, instanceId, offset, chunkSize, stackId);
}

// Sends exactly the same request as GetComponentByName; both go through ReadComponentByName, so a
// change there affects both.
DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetComponentByNameEx(
    RestComponent& resource, const std::string& studyId, const std::string& instanceId, uint32_t offset,
    uint32_t chunkSize, const std::string& stackId) {
  return ReadComponentByName(resource, studyId, instanceId, offset, chunkSize, stackId);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetComponentSizeInformation(
    RestComponentSizeInformation& resource, const std::string& studyId, const std::string& instanceId,
    const std::string& stackId) {
  TSharedPtr<Common::ComponentSizeInformation> information = resource.GetComponentSizeInformation();
  // Checked before the first use of the pointer, and no request is made without an object to fill.
  if (!information) return RestStatus(StatusInvalidArgument, ContextUnspecified, "");
  information->SetSeriesUid(studyId);
  information->SetImageKey(instanceId);
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/Instance/%s/ComponentSizeInformation?sid=%s", preamble_.c_str(),
                  Encoded(studyId).c_str(), Encoded(instanceId).c_str(), Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  return Read(resource, resource, uri, kRecordAnswerBytes);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetImageComponentCrc(
    const std::string& studyId, const std::string& instanceId, uint32_t& crc, bool& crcEnabled,
    const std::string& stackId) {
  RestImageComponentCrc resource;
  UriParser uri;
  RestStatus status =
      PrepareUri(uri, "%s/%s/Instance/%s/ImageComponentCRC?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                 Encoded(instanceId).c_str(), Encoded(stackId).c_str())
          ? Read(resource, resource, uri, kRecordAnswerBytes)
          : NoUri(ContextRetrieve);
  // Both values are written after a failure too and then say nothing about the image. In
  // particular, crcEnabled being false does not prove that the service has checksums turned off.
  crc = resource.GetCrc();
  crcEnabled = resource.GetIsCrcEnabled();
  return status;
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetModalityLutVersionInfo(
    RestModalityLutInVersionInfo& resource, const std::string& studyId, const std::string& instanceId,
    const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/Instance/%s/RetrieveMLUTVersion?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(instanceId).c_str(), Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  // Unlike the other small instance reads, this one names no limit and takes the default of Read.
  return Read(resource, resource, uri);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetCompressedDicomHeader(
    RestDicomPart10Header& resource, const std::string& studyId, const std::string& instanceId,
    const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/Instance/%s/DICOMHeader?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(instanceId).c_str(), Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  // The header travels as component bytes, so it has the component limit although it belongs to a
  // single instance.
  return Read(resource, resource, uri, kComponentAnswerBytes);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::CreateDicomInstance(
    RestDicomImport& resource, const std::string& studyId, const std::string& instanceId, bool sc, bool lc,
    const std::string& tn, const std::string& stackId) {
  UriParser uri;
  // Both flags go out as 1 or 0. LC is spelled differently in StoreDicom, which sends it as a
  // word.
  if (!PrepareUri(uri, "%s/%s/Instance/%s/DicomImport?SC=%d&LC=%d&TN=%s&sid=%s", preamble_.c_str(),
                  Encoded(studyId).c_str(), Encoded(instanceId).c_str(), sc ? 1 : 0, lc ? 1 : 0, Encoded(tn).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextCreate);
  return rest_->CreateResource(resource, uri, resource, true, provider_);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetCommitStatus(RestDicomCommit& resource,
                                                                                   const std::string& studyId,
                                                                                   const std::string& stackId) {
  // Most resources here act as their own streamer; this one carries a separate one that the caller
  // has to set beforehand. Without it the call ends before a URL is formatted.
  IResourceStreamer* streamer = resource.GetResourceStreamer();
  if (!streamer) return RestStatus(StatusInvalidArgument, ContextRetrieve, "No streamer was provided");
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/DicomCommit?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  // Through the interface reference, the metadata and representation are looked up as members of
  // IRestResource and not of the derived class.
  IRestResource& asResource = resource;
  return ReadWithBody(asResource, *streamer, asResource.GetResourceMetadata(), uri);
}

// ---- study documents and files ----

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetStudyDoc(RestStudyDocEntity& resource,
                                                                               const std::string& studyId,
                                                                               const std::string& stackId) {
  UriParser uri;
  // DeleteStudy uses the same URL; the operation sent with it decides whether the study document
  // is read or the study deleted.
  if (!PrepareUri(uri, "%s/%s/VexelonStudy?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  return Read(resource, resource, uri);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::DeleteStudy(const std::string& studyId,
                                                                               const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/VexelonStudy?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextDelete);
  // The null says that no resource goes along with the delete: the URL alone names the study.
  return rest_->DeleteResource(uri, provider_, nullptr);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetStudyData(RestStudyDataEntity& resource,
                                                                                const std::string& studyId,
                                                                                const std::string& version,
                                                                                const std::string& stackId) {
  UriParser uri;
  // The version is text and is always sent; an empty one gives "V=", where InitImageEx would drop
  // the parameter.
  if (!PrepareUri(uri, "%s/%s/VexelonStudyData?V=%s&sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(version).c_str(), Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  return Read(resource, resource, uri, kComponentAnswerBytes);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetStudyDocAndDelete(
    RestStudyDocAndDelete& resource, const std::string& studyId, const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/StudyDocAndDelete?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  // Goes out as a retrieval; this client sends no separate delete request of its own.
  return Read(resource, resource, uri);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetStudyDocUpdate(RestStudyDocUpdate& resource,
                                                                                     const std::string& studyId,
                                                                                     const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/StudyUpdate?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  return Read(resource, resource, uri);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetStudyFileSize(const std::string& studyId,
                                                                                    int64_t& pixelFileSize,
                                                                                    int64_t& metaFileSize,
                                                                                    int& sopInstanceCount,
                                                                                    const std::string& stackId) {
  RestStudyFileSizeEntity resource;
  UriParser uri;
  RestStatus status = PrepareUri(uri, "%s/%s/StudyFileSize?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                                 Encoded(stackId).c_str())
                          ? Read(resource, resource, uri, kRecordAnswerBytes)
                          : NoUri(ContextRetrieve);
  // The three numbers come from the local resource and are written on failure as well, so a size
  // of 0 means something only together with a successful status.
  pixelFileSize = resource.GetPixelFileSize();
  metaFileSize = resource.GetMetaFileSize();
  sopInstanceCount = resource.GetSopInstanceCount();
  return status;
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetStudyInformation(const std::string& studyId,
                                                                                       int64_t& metaFileSize,
                                                                                       const std::string& stackId) {
  RestStudyInformation resource;
  UriParser uri;
  RestStatus status = PrepareUri(uri, "%s/%s/StudyInformation?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                                 Encoded(stackId).c_str())
                          ? Read(resource, resource, uri, kRecordAnswerBytes)
                          : NoUri(ContextRetrieve);
  // The resource's value is converted to the signed 64-bit type that GetStudyFileSize also uses
  // for its sizes.
  metaFileSize = static_cast<int64_t>(resource.GetMetaFileSize());
  return status;
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetStudyLastUpdate(const std::string& studyId,
                                                                                      uint32_t& date, uint32_t& time,
                                                                                      const std::string& stackId) {
  RestStudyLastUpdate resource;
  UriParser uri;
  RestStatus status = PrepareUri(uri, "%s/%s/LastUpdate?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                                 Encoded(stackId).c_str())
                          ? Read(resource, resource, uri, kRecordAnswerBytes)
                          : NoUri(ContextRetrieve);
  // Date and time are passed on as the plain numbers the resource holds, without conversion, and
  // on failure too.
  date = resource.GetDate();
  time = resource.GetTime();
  return status;
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetStudyPatientAlias(
    RestStudyPatientAlias& resource, const std::string& studyId, const std::string& stackId) {
  UriParser uri;
  // The version is a fixed part of the format and not an argument, so a caller cannot ask for
  // another one.
  if (!PrepareUri(uri, "%s/%s/StudyPatientAlias?V=1.0&sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  return Read(resource, resource, uri);
}

// ---- presentation states ----

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetPresentationState(
    RestPresentationStateEntity& resource, const std::string& studyId, const std::string& name,
    const std::string& stackId) {
  UriParser uri;
  // Reading, creating and deleting a presentation state use this same URL. The name is a query
  // value, so it is encoded and may contain spaces or slashes.
  if (!PrepareUri(uri, "%s/%s/PresentationState?N=%s&sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(name).c_str(), Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  return Read(resource, resource, uri);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::CreatePresentationState(
    RestPresentationStateEntity& resource, const std::string& studyId, const std::string& name,
    const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/PresentationState?N=%s&sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(name).c_str(), Encoded(stackId).c_str()))
    return NoUri(ContextCreate);
  // The resource provides the presentation state to store and takes in the service's answer, so
  // its contents may differ after the call.
  return rest_->CreateResource(resource, uri, resource, true, provider_);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::UpdatePresentationState(
    RestPresentationStateEntity& resource, const std::string& studyId, const std::string& name,
    const std::string& newName, const std::string& stackId) {
  UriParser uri;
  // N finds the existing state and NN gives the name it is to have. NN is sent even when newName
  // is empty, so a caller who wants to keep the name has to decide what to pass.
  if (!PrepareUri(uri, "%s/%s/PresentationState?N=%s&NN=%s&sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(name).c_str(), Encoded(newName).c_str(), Encoded(stackId).c_str()))
    return NoUri(ContextUpdate);
  return rest_->UpdateResource(resource, uri, resource, provider_);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::DeletePresentationState(
    const std::string& studyId, const std::string& name, const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/PresentationState?N=%s&sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(name).c_str(), Encoded(stackId).c_str()))
    return NoUri(ContextDelete);
  return rest_->DeleteResource(uri, provider_, nullptr);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetPresentationStateNames(
    RestPresentationStateNames& resource, const std::string& studyId, const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/PresentationStateNames?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  return Read(resource, resource, uri);
}

// ---- ancillary component, audit, moves and migration ----

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetAncillaryComponent(
    RestAncillaryComponent& resource, const std::string& studyId, const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/Ancillary?V=1.0&sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  // The ancillary component is read under the component limit, as its size is that of stored data
  // and not of a record.
  return Read(resource, resource, uri, kComponentAnswerBytes);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::AddToAncillaryComponent(
    RestEditAncillaryComp& resource, const std::string& studyId, const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/Ancillary?V=1.0&sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextUpdate);
  // Adding is an update on the URL that is also used for reading and removing; what to add is in
  // the resource.
  return rest_->UpdateResource(resource, uri, resource, provider_);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::RemoveFromAncillaryComponent(
    RestEditAncillaryComp& resource, const std::string& studyId, const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/Ancillary?V=1.0&sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextDelete);
  // The delete takes the resource along, where DeleteStudy passes null. The URL names just the
  // study, so without it the service could not know which part to remove.
  return rest_->DeleteResource(uri, provider_, &resource);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::SendStudyAuditMessage(
    RestStudyAuditMessage& resource, const std::string& studyId, const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/SBSendStudyAuditMessage?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextCreate);
  // The audit message is sent as a create, with the resource as the body.
  return rest_->CreateResource(resource, uri, resource, true, provider_);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::MoveImages(RestMoveImagesInfo& resource,
                                                                              const std::string& studyId,
                                                                              const std::string& stackId) {
  UriParser uri;
  // The path names the study given by the caller; the target of the move is not in the URL and
  // must be filled into the resource beforehand.
  if (!PrepareUri(uri, "%s/%s/MoveImages?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextUpdate);
  return rest_->UpdateResource(resource, uri, resource, provider_);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::StudyMigrate(RestStudyMigrate& resource,
                                                                                const std::string& studyId,
                                                                                const std::string& stackId) {
  UriParser uri;
  // Fetch is a bare parameter without a value, followed directly by the stack id.
  if (!PrepareUri(uri, "%s/%s/StudyMigrate?Fetch&sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextCreate);
  return rest_->CreateResource(resource, uri, resource, true, provider_);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::GetMigrationStatus(
    RestStudyMigrateStat& resource, const std::string& studyId, const std::string& workItemKey,
    const std::string& stackId) {
  UriParser uri;
  // The key picks one work item of the study. CancelMigrate builds the same URL and differs in
  // sending a delete.
  if (!PrepareUri(uri, "%s/%s/StudyMigrate?WorkItemKey=%s&sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(workItemKey).c_str(), Encoded(stackId).c_str()))
    return NoUri(ContextRetrieve);
  return Read(resource, resource, uri, kRecordAnswerBytes);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::CancelMigrate(const std::string& studyId,
                                                                                 const std::string& workItemKey,
                                                                                 const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/StudyMigrate?WorkItemKey=%s&sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(workItemKey).c_str(), Encoded(stackId).c_str()))
    return NoUri(ContextDelete);
  // A success status concerns the cancel request; GetMigrationStatus is the call that reads the
  // work item's state.
  return rest_->DeleteResource(uri, provider_, nullptr);
}

DevivOroradezuRestAccessor::RestStatus DevivOroradezuRestAccessor::MarkMigrated(const std::string& studyId,
                                                                                const std::string& stackId) {
  UriParser uri;
  if (!PrepareUri(uri, "%s/%s/MarkMigrated?sid=%s", preamble_.c_str(), Encoded(studyId).c_str(),
                  Encoded(stackId).c_str()))
    return NoUri(ContextUpdate);
  // Both resources below keep a pointer to this streamer. It is declared before them, so it is
  // destroyed after them.
  Rest::Toolkit::NoOpResourceStreamer noOp;
  // The request has no content of its own, but the update call still needs a body and an object
  // for the reply. Two resources with the no-op streamer fill these places and carry just the
  // media type.
  Rest::Toolkit::RestResource body;
  Rest::Toolkit::RestResource reply;
  body.SetResourceStreamer(&noOp);
  body.SetResourceRepresentation(RepresentationConstants::MarkMigratedV1);
  reply.SetResourceStreamer(&noOp);
  reply.SetResourceRepresentation(RepresentationConstants::MarkMigratedV1);
  // The argument order matters: the resource for the reply comes first and the one for the request
  // body after the URL.
  return rest_->UpdateResource(reply, uri, body, provider_);
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
