// Parser text made narrow for log lines and messages of the SAX layer.
#pragma once

#include <ace/SString.h>
#include <xercesc/util/XercesDefs.hpp>

// The OEM form of text; empty for null.
ACE_CString SaxNarrow(const XMLCh* text);
