// The leaks inside the outside libraries that the sanitizer builds' leak
// check passes over, on paths the suites and the fuzz targets drive on
// purpose: omniORB frees a closed connection's server-side state from its
// own threads later than the leak check at exit, and keeps the strings of a
// request header it refuses half read, and keeps the type codes of
// recursive IDL types for the life of the process, and drops an address
// list and a reply buffer when an allocation after them fails; DCMTK's
// association-request parser drops its lists when a request is malformed,
// and keeps the codecs registered once for the life of the process.
// The test main hands the list to the sanitizer and to every process a test
// starts; every fuzz target carries it (FuzzLeakSuppressions.cpp).
#pragma once

namespace TestSupport {

inline constexpr const char* kOutsideLibraryLeaks =
    "leak:giopStrand::acquireServer\n"
    "leak:cdrStream::unmarshalRawString\n"
    "leak:omniTypeCodeCollection::add\n"
    "leak:omni::LibcWrapper::getAddrInfo\n"
    "leak:cdrEncapsulationStream::getOctetStream\n"
    "leak:LST_Create\n"
    "leak:DcmCodecList::registerCodec\n";

}  // namespace TestSupport
