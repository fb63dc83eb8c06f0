/*
 * Turns object references and connection strings into study brokers that already carry the
 * session's call time-out. Find resolves the string and leaves the type check and the time-out to
 * Narrow.
 */
#include "soloframe/Transport/Corba/Internals/StudyBroker.h"

#include "platform/Log.h"
#include "soloframe/Transport/Corba/CorbaExceptionText.h"
#include "soloframe/Transport/Corba/SACORBATransport.h"

namespace StudyBroker {

VqkStudyFile::VqkStudyBroker_ptr Narrow(CORBA::Object_ptr object) {
  VqkStudyFile::VqkStudyBroker_var broker = VqkStudyFile::VqkStudyBroker::_narrow(object);
  if (CORBA::is_nil(broker.in())) return VqkStudyFile::VqkStudyBroker::_nil();
  SACORBATransport::ApplyCallTimeout(broker.in(), VqkStudyFile::VqkStudyBroker::_PD_repoId);
  // Hands the reference over to the caller, who must release it.
  return broker._retn();
}

bool Find(CORBA::ORB_ptr orb, const ACE_CString& connection, VqkStudyFile::VqkStudyBroker_var& out) {
  try {
    CORBA::Object_var object = orb->string_to_object(connection.c_str());
    out = Narrow(object.in());
  } catch (const CORBA::Exception& e) {
    CALPENO_LOG(LM_ERROR, "SACORBATransport::GetStudyBroker: no study broker at '%C': %C\n", connection.c_str(),
                CorbaExceptionText(e).c_str());
    // Here out still holds whatever it held before the call.
    return false;
  }
  // An object that is no broker also gives false, but without a log line.
  return !CORBA::is_nil(out.in());
}

}  // namespace StudyBroker
