// Narrowing that always asks the object itself.
//
// omniORB's _narrow trusts the type id written in an object reference and, for
// references made from a corbaloc address, answers without contacting the
// server at all. Where "nil" must mean "no object of that interface answers
// there", checkedNarrow sends the standard _is_a request to the object (a
// local call for a servant in this process): a server that denies the id
// gives nil, an unreachable one raises the ORB's system exception.
#pragma once

#include <omniORB4/CORBA.h>

namespace IfaceStubs {

template <class Interface>
typename Interface::_ptr_type checkedNarrow(CORBA::Object_ptr object) {
  if (CORBA::is_nil(object)) return Interface::_nil();
  omniObjRef* reference = object->_PR_getobj();
  if (!reference || !reference->_remote_is_a(Interface::_PD_repoId)) return Interface::_nil();
  return Interface::_narrow(object);
}

}  // namespace IfaceStubs
