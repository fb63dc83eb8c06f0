// What an event sink's answer reads as, as the automation runtime converts
// a result in place: to a boolean or to text.
#pragma once

#include <string>

#include "platform/Automation.h"

namespace extapi {

// A boolean stays; a number is true when not 0; the texts "true" and "false"
// (any case) and decimal numbers convert. False when it does not convert.
bool ChangeToBool(const Platform::Variant& value, bool* converted);

// Text stays; a number becomes its decimal text and a boolean "True" or
// "False". False when it does not convert (objects, arrays).
bool ChangeToText(const Platform::Variant& value, std::string* converted);

}  // namespace extapi
