// What the record checks share: the switches, the VIP test of a status text
// and the presence of the server session.
#pragma once

#include <string>

namespace VipCheck {

// Options 25 and 1 switch the whole check off.
bool IsBypassed();
// Whether a record's status makes it VIP; option 49 makes no record VIP.
bool IsVIP(const std::string& statusText);
// Whether the server session is there; logs an error naming the caller
// when it is not.
bool HasServerSession(const char* caller);

}  // namespace VipCheck
