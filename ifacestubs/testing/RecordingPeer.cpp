// The servants of the interface tests, served from a process of their own on
// 127.0.0.1. Prints seven references, one a line: the broker, the study, a
// plain Calpeno::Service, the two export services, the query service and the
// user work-flow service, then "ready"; serves until SIGTERM. All of them share one record.
#include "ifacestubs/OrbSetup.h"
#include "ifacestubs/testing/ExportQueryServants.h"
#include "ifacestubs/testing/RecordingServants.h"
#include "ifacestubs/testing/WorkFlowServant.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <csignal>
#include <pthread.h>

// Builds all servants around one recorder, then registers interceptors, activates the POA manager,
// prints the references and blocks until told to stop. The references go out only after
// activation, so whoever reads them can call at once.
int main(int argc, char** argv) {
  // Must come before the ORB starts threads: a thread inherits the signal mask of its creator, and
  // a stop signal delivered to a thread that has not blocked it would end the process without an
  // orderly shutdown.
  const sigset_t stop = TestPeer::BlockStopSignals();
  // The endpoint names no port, so a free one is chosen and several peers can run side by side;
  // the null pair ends the list.
  const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
  CORBA::ORB_var orb = IfaceStubs::initOrb(argc, argv, options);
  CORBA::Object_var rootObject = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(rootObject);

  // Declared before the servants, which keep a reference to it, so it is destroyed after them.
  TestPeer::Recorder recorder;
  PortableServer::Servant_var<TestPeer::RecordingStudy> study = new TestPeer::RecordingStudy(recorder);
  PortableServer::ObjectId_var studyId = poa->activate_object(study);
  CORBA::Object_var studyObject = poa->id_to_reference(studyId);
  // The broker hands this reference out from open, so the study has to be activated before the
  // broker is built.
  VqkStudyFile::VqkStudy_var studyRef = VqkStudyFile::VqkStudy::_narrow(studyObject);

  PortableServer::Servant_var<TestPeer::RecordingBroker> broker = new TestPeer::RecordingBroker(recorder, studyRef);
  PortableServer::ObjectId_var brokerId = poa->activate_object(broker);
  CORBA::Object_var brokerObject = poa->id_to_reference(brokerId);

  PortableServer::Servant_var<TestPeer::PlainService> service = new TestPeer::PlainService;
  PortableServer::ObjectId_var serviceId = poa->activate_object(service);
  CORBA::Object_var serviceObject = poa->id_to_reference(serviceId);

  PortableServer::Servant_var<TestPeer::RecordingExport> exporter = new TestPeer::RecordingExport(recorder, "DicomExport");
  PortableServer::Servant_var<TestPeer::RecordingExport2> exporter2 =
      new TestPeer::RecordingExport2(recorder, "DicomExport2");
  PortableServer::Servant_var<TestPeer::RecordingQuery> query = new TestPeer::RecordingQuery(recorder);
  std::string more;
  // The three servants have different static types, so they go through their common base. The
  // order of this list is the order of their lines in the output.
  for (PortableServer::ServantBase* servant :
       {static_cast<PortableServer::ServantBase*>(exporter.in()), static_cast<PortableServer::ServantBase*>(exporter2.in()),
        static_cast<PortableServer::ServantBase*>(query.in())}) {
    PortableServer::ObjectId_var id = poa->activate_object(servant);
    CORBA::Object_var object = poa->id_to_reference(id);
    CORBA::String_var ior = orb->object_to_string(object);
    more += std::string(ior.in()) + '\n';
  }
  PortableServer::Servant_var<TestPeer::RecordingWorkFlow> workFlow = new TestPeer::RecordingWorkFlow(recorder);
  PortableServer::ObjectId_var workFlowId = poa->activate_object(workFlow);
  CORBA::Object_var workFlowObject = poa->id_to_reference(workFlowId);
  CORBA::String_var workFlowIor = orb->object_to_string(workFlowObject);
  more += std::string(workFlowIor.in()) + '\n';

  bool intercept = false;
  for (int i = 1; i < argc; ++i) intercept = intercept || std::string(argv[i]) == "--intercept";
  if (intercept) {
    // The broker is passed as the target to which this interceptor forwards a
    // DeletePresentationState request for "forward".
    Interception::addServerInterceptor(std::make_shared<TestPeer::RecordingInterceptor>(recorder, brokerObject));
    Interception::addServerInterceptor(std::make_shared<TestPeer::ReplacingInterceptor>(recorder));
  }

  PortableServer::POAManager_var manager = poa->the_POAManager();
  // A POA manager starts out holding requests; they are dispatched only from here on, with the
  // interceptors already in place.
  manager->activate();

  CORBA::String_var brokerIor = orb->object_to_string(brokerObject);
  CORBA::String_var studyIor = orb->object_to_string(studyObject);
  CORBA::String_var serviceIor = orb->object_to_string(serviceObject);
  // more already ends in a newline, so "ready" gets a line of its own. std::endl flushes, without
  // which a reader on a pipe could wait forever for buffered output.
  std::cout << brokerIor.in() << '\n' << studyIor.in() << '\n' << serviceIor.in() << '\n' << more << "ready" << std::endl;

  TestPeer::ServeUntilStopped(orb, stop);
  return 0;
}
