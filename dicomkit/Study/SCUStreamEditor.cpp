/*
 * Gives the abstract editor's virtual destructor one out-of-line definition.
 */
#include "dicomkit/Study/SCUStreamEditor.h"

SCUStreamEditor::~SCUStreamEditor() = default;
