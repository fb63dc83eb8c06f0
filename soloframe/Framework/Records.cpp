/*
 * Interprets the exception indicator's text and derives the plain patient key by handing the
 * stored key to DataAdaptor.
 */
#include "soloframe/Framework/Records.h"

#include <cctype>

#include "soloframe/Framework/DataAdaptor.h"

bool Exam::IsException(const std::string& indicator) {
  // The casts to unsigned char below matter: the cctype functions are undefined for negative char
  // values, which bytes above 0x7F can have.
  size_t begin = 0;
  size_t end = indicator.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(indicator[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(indicator[end - 1]))) --end;
  std::string word;
  for (size_t i = begin; i < end; ++i) word += static_cast<char>(std::toupper(static_cast<unsigned char>(indicator[i])));
  return word == "Y" || word == "YES" || word == "T" || word == "TRUE" || word == "1";
}

std::string Exam::GetPlainPatientKey() const { return DataAdaptor::PatientKeyFromCompositeKey(patient_.patientKey); }
