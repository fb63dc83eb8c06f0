/*
 * Holds the session messages whose accessors do more than set or get one text. The authentication
 * source and system readers walk repeated rows and throw UnsetKey when there is none, so callers
 * must expect an exception and not an empty answer. The discovery request is a nested skeleton
 * made in the constructor; its setters reach the innermost list through serviceClient(), which
 * looks it up again on each call.
 */
#include "vrx/Vrxlib/SessionMessages.h"

#include "platform/Registry.h"

namespace Vrx {

LoginRequest::~LoginRequest() = default;
LoginResponse::~LoginResponse() = default;
LogoutRequest::~LogoutRequest() = default;
LogoutResponse::~LogoutResponse() = default;
SessionRequest::~SessionRequest() = default;
SessionResponse::~SessionResponse() = default;
GetAuthenticationSourcesRequest::~GetAuthenticationSourcesRequest() = default;
GetAuthenticationSourcesResponse::~GetAuthenticationSourcesResponse() = default;
GetAvailableSystemsRequest::~GetAvailableSystemsRequest() = default;
GetAvailableSystemsResponse::~GetAvailableSystemsResponse() = default;
ChangePasswordRequest::~ChangePasswordRequest() = default;
ChangePasswordResponse::~ChangePasswordResponse() = default;
DiscoveryServiceResponse::~DiscoveryServiceResponse() = default;

int GetAuthenticationSourcesResponse::getErrorNumber() const {
  return CatalogueText::decimalValue(get(RETURNSTATUS));
}

// The status decides, not the presence of the text: with status "0", or one that is not a number,
// the result is empty even if an ErrorMessage element came along.
ACE_CString GetAuthenticationSourcesResponse::getErrorMessage() const {
  if (getErrorNumber() == 0) return ACE_CString();
  return get(ERRORMESSAGE);
}

std::vector<AttributeList> GetAuthenticationSourcesResponse::getAuthenticationSources() const {
  const SOS::MultiElementValue& list = getTaggedValueList();
  std::vector<AttributeList> sources;
  for (auto it = list.begin(AUTHENTICATIONSOURCE); it != list.end(AUTHENTICATIONSOURCE); ++it)
    sources.push_back((*it)->attributes());
  // A result is therefore never empty; a row without attributes still counts and gives an empty
  // attribute list.
  if (sources.empty()) throw UnsetKey(AUTHENTICATIONSOURCE);
  return sources;
}

void GetAuthenticationSourcesResponse::addAuthenticationSources(const AttributeList& source) {
  addNullValue(AUTHENTICATIONSOURCE, AUTHENTICATIONSOURCEWEIGHT, source);
}

void GetAvailableSystemsResponse::addSystem(const ACE_CString& label, const ACE_CString& dsn) {
  addNullValue(SYSTEM, SYSTEMWEIGHT, AttributeList{{SYSTEMLABEL, label}, {DSNNAME, dsn}});
}

AttributeList GetAvailableSystemsResponse::getSystems() const {
  const SOS::MultiElementValue& list = getTaggedValueList();
  auto first = list.begin(SYSTEM);
  auto last = list.end(SYSTEM);
  // Thrown only when there is no System row at all; rows that are all incomplete give an empty
  // list instead.
  if (first == last) throw UnsetKey(SYSTEM);
  AttributeList systems;
  for (; first != last; ++first) {
    ACE_CString label, dsn;
    // Attributes are matched by name, so their order in the row does not matter; if a name occurs
    // twice, the later value wins.
    for (const auto& attribute : (*first)->attributes()) {
      if (attribute.first == SYSTEMLABEL) label = attribute.second;
      else if (attribute.first == DSNNAME) dsn = attribute.second;
    }
    // A row with label "A" but no DsnName is dropped, so the result can be shorter than the number
    // of rows.
    if (!label.empty() && !dsn.empty()) systems.emplace_back(label, dsn);
  }
  return systems;
}

ACE_CString DiscoveryServiceRequest::discoveryNamespace() {
  const auto value =
      Platform::Registry::GetString("HKLM\\SOFTWARE\\Calpeno\\Vrx", "DiscoveryNamespace");
  // The length is passed along, so the text is taken by its size and not up to the first zero
  // character.
  return value ? ACE_CString(value->c_str(), static_cast<ACE_CString::size_type>(value->size()))
               : ACE_CString();
}

namespace {
// Appends request and client element and returns the client's nested list, the one the setters
// write into. The namespace setting is read on each build, so a later change shows only in
// skeletons built afterwards.
SOS::MultiElementValue& buildSkeleton(SOS::MultiElementValue& list, const ACE_CString& request,
                                      const ACE_CString& attribute, const ACE_CString& client) {
  SOS::MultiElementValue& inner = list.addMultiElement(
      request, AttributeList{{attribute, DiscoveryServiceRequest::discoveryNamespace()}}, -1);
  return inner.addMultiElement(client, AttributeList(), -1);
}
}  // namespace

DiscoveryServiceRequest::DiscoveryServiceRequest() : VrxMessage(MYMESSAGETYPE, false) {
  // The returned list is not kept, because serviceClient() finds it again when a setter needs it.
  buildSkeleton(getTaggedValueList(), GETSERVICEREQUEST, KEY_REQUEST_ATTRIB, SERVICECLIENT);
}

SOS::MultiElementValue& DiscoveryServiceRequest::serviceClient() {
  SOS::MultiElementValue& list = getTaggedValueList();
  for (auto request = list.beginNoSort(); request != list.endNoSort(); ++request) {
    // An element with the right key but no nested list is passed over, since getMultiElement() is
    // wanted only where there is a list to enter.
    if ((*request)->key() != GETSERVICEREQUEST || !hasNestedList(**request)) continue;
    SOS::MultiElementValue& inner = (*request)->getMultiElement();
    for (auto client = inner.beginNoSort(); client != inner.endNoSort(); ++client)
      if ((*client)->key() == SERVICECLIENT && hasNestedList(**client))
        return (*client)->getMultiElement();
  }
  // Also reached when a getServicesRequest exists without a usable ServiceClient; a complete new
  // skeleton is then appended.
  return buildSkeleton(list, GETSERVICEREQUEST, KEY_REQUEST_ATTRIB, SERVICECLIENT);
}

DiscoveryServiceRequest::~DiscoveryServiceRequest() = default;

const SOS::MultiElementValue& DiscoveryServiceResponse::getDiscoveryServiceBody() const {
  // The result refers into this message's own list, so it must not be used after the message is
  // gone.
  const SOS::MultiElementValue& list = getTaggedValueList();
  auto first = list.begin(MYMESSAGETYPE);
  if (first == list.end(MYMESSAGETYPE)) throw UnsetKey(MYMESSAGETYPE);
  return (*first)->getMultiElement();
}

}  // namespace Vrx
