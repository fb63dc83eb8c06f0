// The process's CORBA session with the study servers, made once per server
// session: it starts the ORB, finds study brokers by their connection
// strings, and deletes and stores studies through them.
//
// ORB set-up (Init): the settings under HKEY_LOCAL_MACHINE\Software\Calpeno
// give the ORB's trace level (CORBADebuggingLevel, used when 1 to 10) and
// the time-out of every connection the ORB makes (ConnTimeout seconds,
// default 3). With the network selector, references with several profiles
// keep only addresses in the server's /24 network (NetworkEndpointSelector.h); a
// server name that does not resolve leaves every address. The
// client initializer (Client_ORBInitializer.h) is made and applied once per
// process, before the first ORB starts; with encryption the ORB talks SSL
// and checks the server's certificate.
//
// Call time-outs: the image time-out (InitTimeout: ImageTimeout seconds of
// the settings; without that value 0 seconds and 10 microseconds) is given
// by the call time-out hook (ImageTimeoutFor) to every object reference of
// the study servers the session reads: the study brokers (StudyBroker::Narrow) and
// the studies they open (ApplyCallTimeout). A call on such a reference that
// gets no reply in time ends with CORBA::TIMEOUT. An image time-out without
// whole seconds gives no call a time-out, so by default only the connection
// time-out bounds a call; the archive query interface is never given one.
// References hold the time-out they were given when read: a changed image
// time-out counts for references read afterwards.
//
// Threads: no ORB thread runs; each call blocks its caller. Init writes
// process-wide state and is called once by the server session before any
// transport is used; DeleteStudy and StoreDICOM may be called from any
// thread. The destructor shuts the ORB down.
#pragma once

#include <ace/SString.h>
#include <ace/Task.h>
#include <ace/Time_Value.h>
#include <omniORB4/CORBA.h>

#include <cstdint>
#include <string>
#include <vector>

#include "soloframe/SoloframeExport.h"

class SOLOFRAME_EXPORT SACORBATransport : public ACE_Task<ACE_MT_SYNCH> {
 public:
  SACORBATransport();
  ~SACORBATransport() override;
  SACORBATransport(const SACORBATransport&) = delete;
  SACORBATransport& operator=(const SACORBATransport&) = delete;

  // 0 when the ORB is up; -1 when starting it failed (the ORB reference is
  // left as it was).
  int Init(const ACE_CString& server, bool encryption, bool networkSelector);
  // Sets the image time-out from the settings (0 seconds and 10
  // microseconds without a value) and logs it.
  void InitTimeout();
  // Shuts the ORB down and destroys it; 0.
  int Shutdown();
  // Runs the ORB's event loop; nothing in the system starts this task.
  int svc() override;

  // Deletes a study on every server that the key information names (XML:
  // StudyInfo with one EndPointInfo per server, each with vqkconstring, the
  // broker's connection string, and url, the study URL there). Every server
  // is asked even when one fails; true only when all of them deleted it. A
  // broker that cannot be found stops the operation (servers done stay
  // done); text that is not such XML gives false.
  bool DeleteStudy(const ACE_CString& studyUID, const ACE_CString& keyInformation);
  // Stores one DICOM Part-10 file through the broker of the connection
  // string; false when the broker cannot be found, the call fails or the
  // broker answers a negative result.
  bool StoreDICOM(const ACE_CString& keyInformation, const unsigned char* bytes, unsigned int length);

  CORBA::ORB_ptr GetORB() const { return orb_.in(); }
  bool GetUseEncryption() const { return encryption_; }
  bool GetUseEncryptAllCoeff() const { return encryptAllCoefficients_; }
  void SetUseEncryptAllCoeff(bool on) { encryptAllCoefficients_ = on; }

  // The call time-out the hook gives a call on an object of this
  // repository id: the image time-out, when it has whole seconds and the id
  // is known and not the archive query's; else zero (none).
  static ACE_Time_Value ImageTimeoutFor(const char* repositoryId);
  // Gives the reference the call time-out of the hook for its repository id
  // (none when the hook gives none). Nil references are left alone.
  static void ApplyCallTimeout(CORBA::Object_ptr object, const char* repositoryId);
  static ACE_Time_Value ImageTimeout();
  // The ORB arguments of a session with this trace level.
  static std::vector<std::string> OrbArguments(uint32_t debugLevel);

 private:
  // The study brokers are found and narrowed in Internals/StudyBroker.h,
  // which speaks the interface's generated types that this header does not.
  CORBA::ORB_var orb_;
  bool encryption_ = false;
  bool encryptAllCoefficients_ = false;
};
