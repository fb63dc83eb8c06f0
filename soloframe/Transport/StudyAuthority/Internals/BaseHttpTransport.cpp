/*
 * Runs one request and its answer over a transport object that lives only for the call, so nothing
 * set on it carries over to the next exchange.
 */
#include "soloframe/Transport/StudyAuthority/Internals/BaseHttpTransport.h"

#include "soloframe/Transport/StudyAuthority/StudyAuthoritySettings.h"
#include "vrx/Vrxlib/VrxException.h"
#include "vrx/webclnt/HttpTransport.h"

BaseHttpTransport::BaseHttpTransport() = default;

BaseHttpTransport::~BaseHttpTransport() = default;

void BaseHttpTransport::PrepareTransport(HTTPClient::HttpTransport&, const ACE_CString&) {}

void BaseHttpTransport::MakeHttpRequest(Vrx::VrxMessage& request, std::unique_ptr<Vrx::VrxMessage>& response,
                                        const ACE_CString& serverUrl,
                                        const Platform::ClientCertificate* certificate) {
  HTTPClient::HttpTransport transport;
  // Runs before the transport is opened, so a form that refuses by raising does so before the
  // request goes out.
  PrepareTransport(transport, serverUrl);
  transport.openTransport(serverUrl);
  if (!transport.sendMessage(&request, certificate))
    throw Vrx::TransportError(HTTPClient::HttpTransport::HTTPTRANSPORTTYPE, serverUrl, 0,
                              "BaseHttpTransport::MakeHttpRequest - the request could not be sent");
  // The caller's response is replaced only here; a failure in an earlier step leaves its old
  // content.
  response.reset(transport.receiveMessage(StudyAuthoritySettings::ReplyTimeoutMs()));
  transport.closeTransport();
}
