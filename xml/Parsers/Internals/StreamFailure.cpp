/*
 * Stacks the collectors of one thread through outer_, so they must be destroyed in reverse order
 * of construction, on the thread that made them.
 */
#include "xml/Parsers/Internals/StreamFailure.h"

namespace {
thread_local StreamFailure* innermost = nullptr;
}

StreamFailure::StreamFailure() : outer_(innermost) { innermost = this; }

StreamFailure::~StreamFailure() { innermost = outer_; }

bool StreamFailure::Record(std::exception_ptr failure) {
  if (!innermost) return false;
  if (!innermost->failure_) innermost->failure_ = failure;
  return true;
}

void StreamFailure::RethrowIfAny() const {
  if (failure_) std::rethrow_exception(failure_);
}
