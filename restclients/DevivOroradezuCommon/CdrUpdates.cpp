/*
 * Converts the ten values to and from a list whose order GetFields and SetFields must share; the
 * text form and the separator check both walk that same list.
 */
#include "restclients/DevivOroradezuCommon/CdrUpdates.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

CdrUpdates::~CdrUpdates() = default;

std::vector<std::string> CdrUpdates::GetFields() const { return {bodyPart_, modalityType_, federatedPatientId_, federatedPatientOrg_, localPatientId_, localPatientOrg_, remoteAeTitle_, remoteIpAddress_, fillerOrderId_, xdsStudyId_}; }

void CdrUpdates::SetFields(const std::vector<std::string>& fields) {
  // A list of nine or eleven values changes nothing, which keeps the indexing up to fields[9] in
  // range.
  if (fields.size() != static_cast<size_t>(FieldCount)) return;
  bodyPart_ = fields[0];
  modalityType_ = fields[1];
  federatedPatientId_ = fields[2];
  federatedPatientOrg_ = fields[3];
  localPatientId_ = fields[4];
  localPatientOrg_ = fields[5];
  remoteAeTitle_ = fields[6];
  remoteIpAddress_ = fields[7];
  fillerOrderId_ = fields[8];
  xdsStudyId_ = fields[9];
}

std::string CdrUpdates::ToString(std::string separator) const {
  std::string text;
  // The separator follows the last value too, so ten empty values with "," give ten commas.
  for (const std::string& field : GetFields()) text += field + separator;
  return text;
}

std::string CdrUpdates::ToCommaSeperatedString() const { return ToString(","); }

bool CdrUpdates::HoldsSeparator(const std::string& separators) const {
  for (const std::string& field : GetFields())
    if (field.find_first_of(separators) != std::string::npos) return true;
  return false;
}

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
