// An HTTP request: the message model plus method constants, accepted media
// types, security options, proxy settings and time-outs for the back ends.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "transport/Common/ITransportConnection.h"
#include "transport/Http/HttpData.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

class TRANSPORT_HTTP_EXPORT HttpRequestData : public HttpData {
 public:
  enum ESecurityOptions {
    AutoLogon = 0,
    SecurityOptionReserved1 = 1,  // read by no back end
    SecureConnection = 2,
    IgnoreCertCommonNameInvalid = 3,
    IgnoreCertDateInvalid = 4,
    IgnoreUnknownCertAuthority = 5,
  };

  static const std::string RequestMethodGet;
  static const std::string RequestMethodPut;
  static const std::string RequestMethodPost;
  static const std::string RequestMethodDelete;
  static const std::string RequestMethodCreate;
  static const std::string RequestMethodHead;
  static const std::string HttpAcceptHeader;
  static const std::string HttpAcceptCharsetHeader;
  static const std::string HttpAcceptEncodingHeader;
  static const std::string HttpAcceptLanguageHeader;
  static const std::string HttpAcceptRangesHeader;
  static const std::string HttpCookieHeader;
  static const std::string HttpIfMatchHeader;
  static const std::string HttpIfNoneMatchHeader;
  static const std::string HttpAuthorizationHeader;
  static const std::string HttpMethodOverrideHeader;

  HttpRequestData();
  HttpRequestData(const HttpRequestData&) = default;
  HttpRequestData& operator=(const HttpRequestData&) = default;
  ~HttpRequestData() override;

  void SetCookieHeader(const std::string& text) override;
  // Also turns SecureConnection on for an absolute "https" location and off
  // for any other absolute one.
  void SetLocation(const Common::UriParser& location) override;
  bool IsCookieHeaderName(const std::string& name) const override;

  void SetAcceptTypes(const std::string& types);
  void SetAcceptTypes(const std::vector<std::string>& types);
  // Appends the Accept header's pieces between commas, as they stand.
  bool ParseAcceptTypes(std::vector<std::string>& types) const;

  bool SetSecurityOptionState(ESecurityOptions option, bool on);
  bool GetSecurityOptionState(ESecurityOptions option) const;
  static bool GetDefaultSecurityOptionState(ESecurityOptions option);

  void SetProxyUsageMethod(Common::ITransportConnection::EProxyUsageMethod method) { proxyUsageMethod_ = method; }
  Common::ITransportConnection::EProxyUsageMethod GetProxyUsageMethod() const { return proxyUsageMethod_; }
  void SetProxyUri(const Common::UriParser& proxy) { proxyUri_ = proxy; }
  const Common::UriParser& GetProxyUri() const { return proxyUri_; }

  void SetDnsResolutionTimeoutInMilliSecs(int value) { dnsResolutionTimeout_ = value; }
  int GetDnsResolutionTimeoutInMilliSecs() const { return dnsResolutionTimeout_; }
  void SetConnectionTimeoutInMilliSecs(int value) { connectionTimeout_ = value; }
  int GetConnectionTimeoutInMilliSecs() const { return connectionTimeout_; }
  void SetSendingTimeoutInMilliSecs(int value) { sendingTimeout_ = value; }
  int GetSendingTimeoutInMilliSecs() const { return sendingTimeout_; }
  void SetReceivingTimeoutInMilliSecs(int value) { receivingTimeout_ = value; }
  int GetReceivingTimeoutInMilliSecs() const { return receivingTimeout_; }
  void SetAllTimeoutsInMilliSecs(int value);
  // The whole exchange, from its start to the answer's last byte; 0: none.
  // Not among "all" above, which bound each wait.
  void SetCallTimeoutInMilliSecs(int value) { callTimeout_ = value; }
  int GetCallTimeoutInMilliSecs() const { return callTimeout_; }

 private:
  Common::ITransportConnection::EProxyUsageMethod proxyUsageMethod_ = Common::ITransportConnection::SystemDefault;
  std::map<ESecurityOptions, bool> securityOptions_;
  int dnsResolutionTimeout_ = 180000;
  int connectionTimeout_ = 60000;
  int sendingTimeout_ = 600000;
  int receivingTimeout_ = 600000;
  int callTimeout_ = 0;
  Common::UriParser proxyUri_;
};

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
