/*
 * Defines the out-of-line destructors of the raw messages, the export messages and CdrUpdates, and
 * makes encoded() answer true for classes built on RawMessage.
 */
#include "vrx/Vrxlib/RawMessages.h"

#include "vrx/Vrxlib/CdrUpdatesMessage.h"
#include "vrx/Vrxlib/ExportMessages.h"

namespace Vrx {

RawMessage::~RawMessage() = default;
bool RawMessage::encoded() const { return true; }

ErrorMessage::~ErrorMessage() = default;
TransmissionTimeout::~TransmissionTimeout() = default;
UnknownMessage::~UnknownMessage() = default;

ExportResult::~ExportResult() = default;
ExportServiceState::~ExportServiceState() = default;
CdrUpdates::~CdrUpdates() = default;

}  // namespace Vrx
