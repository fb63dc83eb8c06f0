// The raw family: messages whose content is one already-encoded text
// ("RAWMESSAGEDATA") beside a few text fields. RawMessage is the abstract base
// through which any of them reads or writes that text; ErrorMessage reports
// an error, TransmissionTimeout a time-out with the original host and queue,
// UnknownMessage holds a message no other class takes (the factory and the
// HTTP decoder make them). None is life-critical; encoded() answers true.
#pragma once

#include "vrx/Vrxlib/MessageFields.h"

namespace Vrx {

class VRX_EXPORT RawMessage : public VrxMessage {
 public:
  explicit RawMessage(const ACE_CString& type) : VrxMessage(type, false) {}
  ~RawMessage() override;
  bool encoded() const override;
  virtual void setRawMessageData(const ACE_CString& data) = 0;
  virtual const ACE_CString& getRawMessageData() const = 0;
};

// Each concrete raw class keeps its raw text under its own weight.
#define VRX_RAW_FRAME(CLASS, TYPE)                                                    \
 public:                                                                              \
  static inline const ACE_CString MYMESSAGETYPE{TYPE};                               \
  CLASS() : RawMessage(MYMESSAGETYPE) {}                                             \
  ~CLASS() override;                                                                  \
  void downcast() const override { throw this; }                                      \
  void setRawMessageData(const ACE_CString& data) override {                          \
    set(RAWMESSAGEDATA, data, RAWMESSAGEDATAWEIGHT);                                  \
  }                                                                                   \
  const ACE_CString& getRawMessageData() const override { return get(RAWMESSAGEDATA); }

class VRX_EXPORT ErrorMessage : public RawMessage {
  VRX_RAW_FRAME(ErrorMessage, "ERRORMESSAGE")
  VRX_TEXT_ACCESSORS(getErrorCode, setErrorCode, ERRORCODE, ERRORCODEWEIGHT)
  VRX_TEXT_ACCESSORS(getErrorSource, setErrorSource, ERRORSOURCE, ERRORSOURCEWEIGHT)
  VRX_TEXT_ACCESSORS(getErrorMessage, setErrorMessage, ERRORMESSAGE, ERRORMESSAGEWEIGHT)

 private:
  VRX_FIELD(ERRORCODE, "ERRORCODE", ERRORCODEWEIGHT, 0)
  VRX_FIELD(ERRORSOURCE, "ERRORSOURCE", ERRORSOURCEWEIGHT, 1)
  VRX_FIELD(ERRORMESSAGE, "ERRORMESSAGE", ERRORMESSAGEWEIGHT, 2)
  VRX_FIELD(RAWMESSAGEDATA, "RAWMESSAGEDATA", RAWMESSAGEDATAWEIGHT, 3)
};

class VRX_EXPORT TransmissionTimeout : public RawMessage {
  VRX_RAW_FRAME(TransmissionTimeout, "TRANSMISSIONTIMEOUT")
  VRX_TEXT_ACCESSORS(getErrorCode, setErrorCode, ERRORCODE, ERRORCODEWEIGHT)
  VRX_TEXT_ACCESSORS(getErrorMessage, setErrorMessage, ERRORMESSAGE, ERRORMESSAGEWEIGHT)
  VRX_TEXT_ACCESSORS(getOriginalHost, setOriginalHost, HOST, HOSTWEIGHT)
  VRX_TEXT_ACCESSORS(getOriginalQueue, setOriginalQueue, QUEUE, QUEUEWEIGHT)

 private:
  VRX_FIELD(ERRORCODE, "ERRORCODE", ERRORCODEWEIGHT, 0)
  VRX_FIELD(ERRORMESSAGE, "ERRORMESSAGE", ERRORMESSAGEWEIGHT, 1)
  VRX_FIELD(HOST, "HOST", HOSTWEIGHT, 2)
  VRX_FIELD(QUEUE, "QUEUE", QUEUEWEIGHT, 3)
  VRX_FIELD(RAWMESSAGEDATA, "RAWMESSAGEDATA", RAWMESSAGEDATAWEIGHT, 4)
};

class VRX_EXPORT UnknownMessage : public RawMessage {
  VRX_RAW_FRAME(UnknownMessage, "UNKNOWNMESSAGE")
  VRX_TEXT_ACCESSORS(getRawMessageInfo, setRawMessageInfo, RAWMESSAGEINFO, RAWMESSAGEINFOWEIGHT)

 private:
  VRX_FIELD(RAWMESSAGEDATA, "RAWMESSAGEDATA", RAWMESSAGEDATAWEIGHT, 0)
  VRX_FIELD(RAWMESSAGEINFO, "RAWMESSAGEINFO", RAWMESSAGEINFOWEIGHT, 1)
};

}  // namespace Vrx
