/*
 * Supplies the shared part of a transport: the type name fixed at construction, an async flag that
 * starts as true and is merely stored, and a debug callback setter that does nothing.
 */
#include "vrx/Vrxlib/VrxTransport.h"

namespace Vrx {

const ACE_CString VrxTransport::TRANSPORTPARAMETERS("TRANSPORTPARAMETERS");
const ACE_CString VrxTransport::TRANSPORTTYPE("TRANSPORTTYPE");

VrxTransport::TransportCallback::~TransportCallback() = default;

VrxTransport::VrxTransport(const ACE_CString& transportType)
    : transportType_(transportType), asyncIOStatus_(true) {}

VrxTransport::~VrxTransport() = default;

// Pure virtual despite this body, so concrete transports must still override it.
void VrxTransport::closeTransport() {}

void VrxTransport::setDebugCallback(TransportCallback*) {}

void VrxTransport::setAsyncIOStatus(bool flag) { asyncIOStatus_ = flag; }

bool VrxTransport::getAsyncIOStatus() { return asyncIOStatus_; }

}  // namespace Vrx
