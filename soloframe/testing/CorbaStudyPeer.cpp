// A study server for the CORBA transport tests, in a process of its own: the
// recording broker and study of the interface tests (every call recorded,
// the record handed out by getVolumes), with a few behaviours the study
// framework must meet. Prints the broker's reference, then "ready"; serves
// until SIGTERM.
//
//   --endpoint <endpoint>  where to listen (repeatable; all are published,
//                          in order); default giop:tcp:127.0.0.1:
//   --slow-open <ms>       open waits that long, then raises NO_RESPONSE
//   --ssl-key <pem>        the server's key and certificate (SSL endpoints)
//   --ssl-ca <pem>         the authorities it trusts
//
// The study URL given to open selects what GetStudyDoc does afterwards: one
// containing "doc=internal" raises Calpeno::Internal("study file locked"),
// "doc=expired" Calpeno::ExpiredToken, "doc=empty" answers no entity,
// "doc=slow" answers two entities after 4 seconds; otherwise two entities
// at once. storeDICOM of the bytes "REFUSE" answers -5.
#include <omniORB4/CORBA.h>
#include <omniORB4/sslContext.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ifacestubs/OrbSetup.h"
#include "ifacestubs/testing/RecordingServants.h"

namespace {

std::atomic<int> g_docMode{0};  // 0 normal, 1 internal, 2 expired, 3 empty, 4 slow

class PeerStudy : public TestPeer::RecordingStudy {
 public:
  using RecordingStudy::RecordingStudy;
  // The component "abc" of every image, whose checksum the recording study
  // gives (GetImageComponentCRC); "abd" (one bit off) for "damaged".
  VqkStudyFile::BlockResponse* TransferComponentEx(CORBA::ULong version, const char* imageUid,
                                                   VqkStudyFile::RequestPriority priority,
                                                   CORBA::Short quantLevel) override {
    VqkStudyFile::BlockResponse_var answer =
        RecordingStudy::TransferComponentEx(version, imageUid, priority, quantLevel);
    const char* bytes = std::strcmp(imageUid, "damaged") == 0 ? "abd" : "abc";
    answer->Data.length(3);
    std::memcpy(answer->Data.get_buffer(), bytes, 3);
    return answer._retn();
  }
  VqkStudyFile::XmlEntities* GetStudyDoc(CORBA::Boolean flag) override {
    switch (g_docMode.load()) {
      case 1: throw Calpeno::Internal("study file locked");
      case 2: throw Calpeno::ExpiredToken();
      case 3: return new VqkStudyFile::XmlEntities;
      case 4:
        std::this_thread::sleep_for(std::chrono::seconds(4));
        return RecordingStudy::GetStudyDoc(flag);
      default: return RecordingStudy::GetStudyDoc(flag);
    }
  }
};

class PeerBroker : public TestPeer::RecordingBroker {
 public:
  PeerBroker(TestPeer::Recorder& recorder, VqkStudyFile::VqkStudy_ptr study, int slowOpenMs)
      : RecordingBroker(recorder, study), slowOpenMs_(slowOpenMs) {}
  VqkStudyFile::VqkStudy_ptr open(const char* url, const char* uid, const VqkStudyFile::AuditInfo& audit,
                                  const VqkStudyFile::UserInfo& user) override {
    if (slowOpenMs_ > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(slowOpenMs_));
      throw CORBA::NO_RESPONSE(0, CORBA::COMPLETED_NO);
    }
    const std::string text = url;
    g_docMode = text.find("doc=internal") != std::string::npos  ? 1
                : text.find("doc=expired") != std::string::npos ? 2
                : text.find("doc=empty") != std::string::npos   ? 3
                : text.find("doc=slow") != std::string::npos    ? 4
                                                                : 0;
    return RecordingBroker::open(url, uid, audit, user);
  }
  CORBA::Long storeDICOM(const VqkStudyFile::DICOMPart10File& file, CORBA::Long option,
                         CORBA::Boolean flag) override {
    const CORBA::Long result = RecordingBroker::storeDICOM(file, option, flag);
    const bool refuse = file.Data.length() == 6 && std::memcmp(file.Data.get_buffer(), "REFUSE", 6) == 0;
    return refuse ? -5 : result;
  }

 private:
  int slowOpenMs_;
};

}  // namespace

int main(int argc, char** argv) {
  // The ORB's connection threads are detached and end on their own, after
  // using OpenSSL's locks; OpenSSL's clean-up at exit would free those locks
  // in no order a race detector can see. The system frees them instead.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const sigset_t stop = TestPeer::BlockStopSignals();

  std::vector<std::string> endpoints;
  int slowOpenMs = 0;
  std::string sslKey, sslCa;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--endpoint") endpoints.push_back(value);
    else if (option == "--slow-open") slowOpenMs = std::stoi(value);
    else if (option == "--ssl-key") sslKey = value;
    else if (option == "--ssl-ca") sslCa = value;
  }
  if (endpoints.empty()) endpoints.push_back("giop:tcp:127.0.0.1:");
  if (!sslKey.empty()) {
    sslContext::key_file = sslKey.c_str();
    sslContext::key_file_password = "";  // the ORB loads no private key without a password; this one has none
    sslContext::certificate_authority_file = sslCa.empty() ? nullptr : sslCa.c_str();
    sslContext::verify_mode = SSL_VERIFY_NONE;  // clients bring no certificate
  }
  std::vector<const char*> table;
  for (const std::string& endpoint : endpoints) {
    table.push_back("endPoint");
    table.push_back(endpoint.c_str());
  }
  table.push_back(nullptr);
  table.push_back(nullptr);
  int orbArgc = 1;
  CORBA::ORB_var orb =
      IfaceStubs::initOrb(orbArgc, argv, reinterpret_cast<const char* const(*)[2]>(table.data()));
  CORBA::Object_var rootObject = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(rootObject);

  TestPeer::Recorder recorder;
  PortableServer::Servant_var<PeerStudy> study = new PeerStudy(recorder);
  PortableServer::ObjectId_var studyId = poa->activate_object(study);
  CORBA::Object_var studyObject = poa->id_to_reference(studyId);
  VqkStudyFile::VqkStudy_var studyRef = VqkStudyFile::VqkStudy::_narrow(studyObject);
  PortableServer::Servant_var<PeerBroker> broker = new PeerBroker(recorder, studyRef, slowOpenMs);
  PortableServer::ObjectId_var brokerId = poa->activate_object(broker);
  CORBA::Object_var brokerObject = poa->id_to_reference(brokerId);
  PortableServer::POAManager_var manager = poa->the_POAManager();
  manager->activate();

  CORBA::String_var brokerIor = orb->object_to_string(brokerObject);
  std::cout << brokerIor.in() << '\n' << "ready" << std::endl;

  TestPeer::ServeUntilStopped(orb, stop);
  return 0;
}
