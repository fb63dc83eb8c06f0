// The study brokers of the CORBA session: a reference narrowed to a broker
// and a broker found by its connection string, each given the session's call
// time-out. They speak the interface's generated types, so they stay inside
// the CORBA transport: the session's public header (SACORBATransport.h)
// names none of them.
#pragma once

#include <ace/SString.h>
#include <omniORB4/CORBA.h>

#include "ifacestubs/VqkStudyFile.h"

namespace StudyBroker {

// The study broker of a reference, with the call time-out hook applied
// (SACORBATransport::ApplyCallTimeout); nil when the object is no broker.
// CORBA exceptions pass.
VqkStudyFile::VqkStudyBroker_ptr Narrow(CORBA::Object_ptr object);

// The broker that a connection string names on `orb`, into `out`; false when
// none is there or the ORB raises (logged with the string).
bool Find(CORBA::ORB_ptr orb, const ACE_CString& connection, VqkStudyFile::VqkStudyBroker_var& out);

}  // namespace StudyBroker
