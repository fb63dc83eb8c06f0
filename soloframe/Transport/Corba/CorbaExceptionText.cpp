/*
 * Builds one line of text from a CORBA exception, starting with its name and repository id and
 * adding the minor code and completion state for system exceptions.
 */
#include "soloframe/Transport/Corba/CorbaExceptionText.h"

#include <cstdio>

std::string CorbaExceptionText(const CORBA::Exception& exception) {
  std::string text = std::string(exception._name()) + " (" + exception._rep_id() + ")";
  const auto* system = CORBA::SystemException::_downcast(&exception);
  if (!system) return text;
  // The prefix, eight hex digits and the terminator take 11 of the 16 bytes.
  char minor[16];
  std::snprintf(minor, sizeof minor, "0x%08x", static_cast<unsigned>(system->minor()));
  text += std::string(", minor ") + minor;
  if (const char* name = system->NP_minorString()) text += std::string(" (") + name + ")";
  static const char* const completions[] = {"YES", "NO", "MAYBE"};
  const unsigned completed = system->completed();
  text += std::string(", completed ") + (completed < 3 ? completions[completed] : "?");
  return text;
}
