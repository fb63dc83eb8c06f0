/*
 * Converts a Variant to a boolean or a text by trying the types it may hold in turn. The output is
 * written only when the conversion succeeds, so a caller's default survives a false result.
 */
#include "addons/extapi/Internals/VariantChange.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

namespace extapi {

bool ChangeToBool(const Platform::Variant& value, bool* converted) {
  if (const Platform::AutomationBool* flag = value.Bool()) {
    *converted = flag->value != Platform::VARIANT_FALSE;
    return true;
  }
  if (const int32_t* number = value.Integer()) {
    *converted = *number != 0;
    return true;
  }
  const std::string* text = value.Text();
  if (text == nullptr) return false;
  if (strcasecmp(text->c_str(), "true") == 0 || strcasecmp(text->c_str(), "false") == 0) {
    *converted = strcasecmp(text->c_str(), "true") == 0;
    return true;
  }
  if (text->empty()) return false;
  // strtod sets errno on a range error but never clears it, so an old value would refuse a good
  // number.
  errno = 0;
  char* end = nullptr;
  const double number = std::strtod(text->c_str(), &end);
  if (errno != 0 || end == text->c_str()) return false;
  while (*end == ' ') ++end;
  // Only blanks may follow the number: "1.5 " reads as true, "0" as false, and "12px" does not
  // convert.
  if (*end != '\0') return false;
  *converted = number != 0;
  return true;
}

bool ChangeToText(const Platform::Variant& value, std::string* converted) {
  if (const std::string* text = value.Text()) {
    *converted = *text;
    return true;
  }
  if (const int32_t* number = value.Integer()) {
    *converted = std::to_string(*number);
    return true;
  }
  if (const Platform::AutomationBool* flag = value.Bool()) {
    *converted = flag->value != Platform::VARIANT_FALSE ? "True" : "False";
    return true;
  }
  return false;
}

}  // namespace extapi
