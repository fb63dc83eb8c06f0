// Pseudo tags whose values the viewer computes instead of reading them from a
// data set: pseudo tag text, modality, menu text and description.
#pragma once

#include <ace/SString.h>

#include <vector>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT ComputedValueDefinition {
 public:
  ComputedValueDefinition() {}
  // The pseudo tag is the id written "((0x%x))".
  ComputedValueDefinition(unsigned long id, ACE_CString modality, ACE_CString menuDescription,
                          ACE_CString description);

  ACE_CString GetPseudoTag() const { return pseudoTag_; }
  ACE_CString GetModality() const { return modality_; }
  ACE_CString GetMenuDescription() const { return menuDescription_; }
  ACE_CString GetDescription() const { return description_; }

  // A copy of the process-wide list, filled on the first call; the
  // definitions live until the process ends.
  static std::vector<ComputedValueDefinition*> LoadComputedValueDefinitions();

 private:
  ACE_CString pseudoTag_;
  ACE_CString modality_;
  ACE_CString menuDescription_;
  ACE_CString description_;
};
