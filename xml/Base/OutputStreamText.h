// Narrow text onto a byte stream: the XML writer's only way of writing.
#pragma once

#include "xml/XmlExport.h"

class OutputStream;

// Writes the text's bytes, without the terminating NUL, with one WriteBytes
// call, and returns the stream. Never flushes.
XML_EXPORT OutputStream& operator<<(OutputStream& out, const char* text);
