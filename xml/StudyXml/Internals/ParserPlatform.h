// The start of the Xerces-C platform on first use, for the library's code
// that is about to call the parser or make one of its objects (Xerces
// allocates through a memory manager that only exists once it is started).
#pragma once

// Starts the platform once per process, whichever thread comes first; later
// calls return at once. Throws XmlException::SystemError naming the cause
// when the platform did not start (the cause is logged once, at the failed
// start) or was stopped by Xml::finalize.
void StartParserPlatform();
