// The description of a CORBA exception that the study framework logs and
// hands out as error text: "<name> (<repository id>)", and for a system
// exception also ", minor 0x<code> (<omniORB's name of the code>),
// completed <YES|NO|MAYBE>".
#pragma once

#include <omniORB4/CORBA.h>

#include <string>

#include "soloframe/SoloframeExport.h"

SOLOFRAME_EXPORT std::string CorbaExceptionText(const CORBA::Exception& exception);
