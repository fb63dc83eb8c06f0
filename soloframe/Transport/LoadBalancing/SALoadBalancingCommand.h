// The requests the load-balancing provider runs on one study transport after
// another until one of them serves it: coefficient blocks, an image's
// initialisation and its modality-LUT inversion data. Execute runs the
// request on the given transport and tells whether it produced its result;
// a transport's failure leaves Execute as the transport raised it, for the
// provider to judge. A command with a result owns it until it is taken.
#pragma once

#include <ace/SString.h>

#include <memory>

#include "soloframe/Framework/ImageRecords.h"
#include "soloframe/Framework/Request.h"
#include "soloframe/SoloframeExport.h"

class SAStudyTransportBase;

class SOLOFRAME_EXPORT SALoadBalancingCommand {
 public:
  SALoadBalancingCommand() = default;
  virtual ~SALoadBalancingCommand();
  SALoadBalancingCommand(const SALoadBalancingCommand&) = delete;
  SALoadBalancingCommand& operator=(const SALoadBalancingCommand&) = delete;

  // False for no transport.
  virtual bool Execute(SAStudyTransportBase* transport) = 0;
};

// The coefficient blocks of `request`, written into it; true once a
// transport answered.
class SOLOFRAME_EXPORT SAGetCoefficientCommand : public SALoadBalancingCommand {
 public:
  SAGetCoefficientCommand(unsigned long version, Request& request) : version_(version), request_(request) {}
  bool Execute(SAStudyTransportBase* transport) override;

 private:
  unsigned long version_;
  Request& request_;
};

// The image-initialisation commands.
class SOLOFRAME_EXPORT SAImageInitCommandBase : public SALoadBalancingCommand {};

// The initialisation of the image the parameters name (key, priority,
// quant level); true when the transport gave a response. A response that
// names damage in the transport's copy of the image (ImageInitResponse::
// damage) is kept aside and counts as none, so that a sound copy elsewhere
// is tried.
class SOLOFRAME_EXPORT SAImageInitCommand : public SAImageInitCommandBase {
 public:
  explicit SAImageInitCommand(const PixelInterfaceParams* params) : params_(params) {}
  bool Execute(SAStudyTransportBase* transport) override;
  // The response; the caller owns it from now on (null before success).
  ImageInitResponse* TakeResponse() { return response_.release(); }
  // The first response that named damage, for when no transport gave a
  // sound one; the caller owns it (null when there was none).
  ImageInitResponse* TakeDamagedResponse() { return damaged_.release(); }

 private:
  std::unique_ptr<ImageInitResponse> response_;
  std::unique_ptr<ImageInitResponse> damaged_;
  const PixelInterfaceParams* params_;
};

// The modality-LUT inversion data of an image; true when the transport gave
// them.
class SOLOFRAME_EXPORT SARetrieveMLUTInversionInfoCommand : public SALoadBalancingCommand {
 public:
  explicit SARetrieveMLUTInversionInfoCommand(const ACE_CString& imageKey) : imageKey_(imageKey) {}
  bool Execute(SAStudyTransportBase* transport) override;
  // The data; the caller owns them from now on (null before success).
  MLUTInversionInfo* TakeResult() { return result_.release(); }

 private:
  ACE_CString imageKey_;
  std::unique_ptr<MLUTInversionInfo> result_;
};
