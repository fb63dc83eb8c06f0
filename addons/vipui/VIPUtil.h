// The VIP status codes of the patient records and their texts.
#pragma once

#include <string>

#include "addons/vipui/VipuiExport.h"

enum VIPStatusCode {
  VIP_STATUS_UNKNOWN = 0,
  VIP_STATUS_E = 1,
  VIP_STATUS_ES = 2,
  VIP_STATUS_S = 3,
};

namespace VIPUtil {

// "E", "ES", "S" and "UNK" exactly (case and blanks count); any other text
// is VIP_STATUS_UNKNOWN and logged at debug priority.
VIPUI_EXPORT VIPStatusCode StringToVIPStatusCode(const std::string& text);

// Whether a record's status text marks a VIP patient: non-empty and E, ES
// or S. An empty text is not looked at.
VIPUI_EXPORT bool IsVIPStatus(const std::string& text);

}  // namespace VIPUtil
