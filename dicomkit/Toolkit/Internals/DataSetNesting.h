// How deep a received data set nests, measured without DCMTK.
//
// The toolkit layer receives a data set into memory (a large one into a file
// of its own), encoded in the transfer syntax of its presentation context,
// and must know before DCMTK parses it (by recursion) whether its sequences
// nest deeper than the limit. The scan walks the elements with a stack of its own: sequences
// (explicit SQ, any value of undefined length, a value of implicit VR that
// the dictionary names a sequence or that begins with an item), their items,
// and the implicit little endian contents of an undefined-length UN. Values
// are skipped, never loaded, so the scan costs a read of the file and
// memory proportional to the nesting it allows. Deflated data sets are
// inflated on the fly.
//
// A structure the scan cannot follow (an element other than an item inside a
// sequence, a length running past its container) is reported as malformed:
// DCMTK would refuse it as well, and a scan that lost its way cannot vouch
// for the depth of what follows. A data set cut short is judged by what it
// holds.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Toolkit {

enum class NestingVerdict { WITHIN, TOO_DEEP, MALFORMED, UNREADABLE };

// Scans the data set stored in `path` in transfer syntax `syntax`. `detail`
// (may be null) receives a sentence for the log when the verdict is not WITHIN.
NestingVerdict ScanDataSetNesting(const std::string& path, E_TransferSyntax syntax, int maximumDepth,
                                  std::string* detail);
// The same for a data set that starts `offset` bytes into the file (after a meta group).
NestingVerdict ScanDataSetNesting(const std::string& path, uint64_t offset, E_TransferSyntax syntax, int maximumDepth,
                                  std::string* detail);
// The same for a data set in a file the caller holds open (from its start;
// the descriptor's position is not used).
NestingVerdict ScanDataSetNesting(int fd, E_TransferSyntax syntax, int maximumDepth, std::string* detail);
// The same for a data set held in memory.
NestingVerdict ScanDataSetNesting(const void* data, size_t size, E_TransferSyntax syntax, int maximumDepth,
                                  std::string* detail);

}  // namespace Toolkit
