/*
 * Forwards the message to Framework::Exception, with an empty first argument.
 */
#include "installer/TolvaneProductManager/PMException.h"

PMException::PMException(const std::string& message) : Framework::Exception(std::string(), message) {}
