/*
 * Turns status texts into codes by exact comparison and tests them for VIP status. The test checks
 * for an empty text first, so that a missing status writes no log line.
 */
#include "addons/vipui/VIPUtil.h"

#include "platform/Log.h"

namespace VIPUtil {

VIPStatusCode StringToVIPStatusCode(const std::string& text) {
  if (text == "E") return VIP_STATUS_E;
  if (text == "ES") return VIP_STATUS_ES;
  if (text == "S") return VIP_STATUS_S;
  if (text == "UNK") return VIP_STATUS_UNKNOWN;
  Platform::LogAt("VIPUtil", 62, LM_DEBUG, "Function: %C, Line: %d Invalid VIP status code - %C\n",
                  "VIPUtil::StringToVIPStatusCode", 62, text.c_str());
  return VIP_STATUS_UNKNOWN;
}

bool IsVIPStatus(const std::string& text) { return !text.empty() && StringToVIPStatusCode(text) != VIP_STATUS_UNKNOWN; }

}  // namespace VIPUtil
