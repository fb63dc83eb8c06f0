#include "installer/TolvaneProductManager/MessageCatcher.h"

MessageCatcher::MessageCatcher() = default;

MessageCatcher::~MessageCatcher() { Destroy(); }

bool MessageCatcher::Initialize() { return queue_.OnCreatingThread() && !destroyed_; }

unsigned MessageCatcher::RegisterEvent() { return nextEvent_++; }

void MessageCatcher::PostToOriginalThread(unsigned eventNumber, std::shared_ptr<void> data) {
  if (destroyed_) return;
  // The work lives in this catcher's queue, which goes with the catcher: it
  // never runs after the catcher is gone.
  queue_.Post([this, eventNumber, data] {
    if (!destroyed_) PostEvent(eventNumber, data.get());
  });
}

void MessageCatcher::Destroy() { destroyed_ = true; }
