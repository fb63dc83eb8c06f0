/*
 * Holds the one explicit instantiation that the header's extern template declaration relies on.
 */
#include "ifacestubs/NarrowGuard.h"

namespace IfaceStubs {
template class
    NarrowGuard<VqkStudyFile::VqkStudyBroker, VqkStudyFile::VqkStudyBroker_var>;
}  // namespace IfaceStubs
