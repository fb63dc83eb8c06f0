// Which server addresses the process's ORB may connect to. Servers of the
// system publish object references with one profile per network interface;
// a viewer on one network must not spend its connection time-out on
// addresses it cannot reach. Once a network filter is set (the server's
// address and a netmask, /24 by default), every object reference that
// carries more than one profile keeps only the TCP and SSL addresses inside
// that network, in their published order; addresses of other kinds, hosts
// that are not IPv4 numbers (names, IPv6) and the address 0.0.0.0 stay. A
// reference with a single profile keeps all its addresses (the profile's
// own and its alternates) whatever their network.
//
// When a reference loses every address, the filter logs it as critical
// (naming network and netmask) and the ORB raises CORBA::TRANSIENT with the
// OMG minor code 2 (0x4F4D0002, "no usable profile"), completion status
// COMPLETED_NO, at its first call: nothing is connected. With an ORB trace
// level above 2 (SetDebugLevel) it logs, at the debug priority, the number
// of profiles of each reference it reads, each address it skips and each it
// keeps.
//
// The filter works on the addresses of a reference as the ORB reads it
// (string_to_object, a reference in a reply, a location forward), so it
// applies to references read after SetFilter. Install after each ORB_init,
// before references are read; SetFilter may be called again (the values are
// read atomically). A netmask of 0 (the state before SetFilter) lets every
// address through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "soloframe/SoloframeExport.h"

class SOLOFRAME_EXPORT NetworkEndpointSelector {
 public:
  static constexpr uint32_t kNetmask24 = 0xFFFFFF00u;

  NetworkEndpointSelector() = delete;

  // Adds the filter to the running ORB's reference decoding (once, however
  // often it is called). Raises the ORB's BAD_INV_ORDER before ORB_init.
  static void Install();
  // network: an IPv4 address in host byte order (ACE_INET_Addr's
  // get_ip_address); netmask likewise. The encryption flag is kept with
  // the filter; TCP and SSL addresses are filtered alike.
  static void SetFilter(uint32_t network, uint32_t netmask, bool encryption);

  // The ORB trace level the log lines of the filter follow.
  static void SetDebugLevel(uint32_t level);

  // The addresses ("giop:tcp:10.1.2.3:2809", ...) of a reference of
  // `profiles` profiles that the filter keeps, in order. Exposed for the
  // tests.
  static std::vector<std::string> Select(const std::vector<std::string>& addresses, size_t profiles);
  // Dotted form of a host-order IPv4 address.
  static std::string DottedQuad(uint32_t address);
};
