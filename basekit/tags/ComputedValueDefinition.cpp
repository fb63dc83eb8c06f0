/*
 * Builds pseudo tag definitions and keeps one process-wide list of them, handed out as a fresh
 * vector of non-owning pointers.
 */
#include "basekit/tags/ComputedValueDefinition.h"

#include <cstdio>
#include <memory>
#include <mutex>

ComputedValueDefinition::ComputedValueDefinition(unsigned long id, ACE_CString modality,
                                                 ACE_CString menuDescription,
                                                 ACE_CString description)
    : modality_(modality), menuDescription_(menuDescription), description_(description) {
  char buffer[32];
  // Lowercase hexadecimal without padding: id 0xFFFF0001 becomes ((0xffff0001)).
  std::snprintf(buffer, sizeof buffer, "((0x%lx))", id);
  pseudoTag_ = buffer;
}

std::vector<ComputedValueDefinition*> ComputedValueDefinition::LoadComputedValueDefinitions() {
  // The list owns the definitions; they go when the library is unloaded.
  static std::vector<std::unique_ptr<ComputedValueDefinition>> definitions;
  static std::once_flag filled;
  // Concurrent first callers wait here until the list is filled, so the copy below cannot read it
  // half built.
  std::call_once(filled, [] {
    definitions.emplace_back(new ComputedValueDefinition(
        0xFFFF0001ul, "CR", "Dose (lgM)",
        "Doseage measure, usually private tag, lg of the median value of the histogram"));
  });
  std::vector<ComputedValueDefinition*> copy;
  for (const auto& d : definitions) copy.push_back(d.get());
  return copy;
}
