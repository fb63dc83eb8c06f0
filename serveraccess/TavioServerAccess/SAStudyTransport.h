// The study-transport object: one study, held open on one server or in one
// study folder, that every viewer process asking for the same study key
// shares (through StudyTransportManager). It owns one study transport of the
// framework (CORBA, study authority or folder, chosen by Create) and turns
// each of its 28 methods into one operation of that transport: arguments
// converted (TVSADataAdaptor), the operation run, results converted back,
// and whatever the transport raises turned into the method's result code,
// a log line and, where the method has one, an error text. The table of
// those clauses is in SAStudyTransport.cpp, one row per method.
//
// Sizes that a caller gives beside a byte string (lSize, nLength) must not
// exceed the bytes actually sent (E_INVALIDARG otherwise), and a component
// sent back by a server is copied only as far as its allocation and its
// bytes reach.
//
// Until Create (or Attach) succeeds the object holds a stand-in transport
// whose every operation refuses as a client error, so a method called on an
// object whose Create failed answers its failure code (E_FAIL where its
// table has no client clause) and never reaches a missing transport.
//
// Lifetime: the creator holds the first reference. The final release tells
// the registry (the callback) before the transport goes. Threads: free-
// threaded; no method takes a lock of the object, the transport's own locks
// apply. Create runs before the object is shared.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/Automation.h"
#include "serveraccess/TavioServerAccess/TavioServerAccessExport.h"
#include "serveraccess/objbridge/ServerAccessInterfaces.h"

class SAStudyTransportBase;

class TAVIOSERVERACCESS_EXPORT SAStudyTransport final : public TavioServerAccessLib::ISAStudyTransport,
                                                        public Platform::ISupportErrorInfo {
 public:
  // Told when a registered object's last reference goes (before its
  // transport is deleted). The registry is the one implementation.
  class TAVIOSERVERACCESS_EXPORT Callback {
   public:
    virtual bool OnRelease(SAStudyTransport* object) = 0;
    virtual ~Callback();
  };

  // A new object without a transport; the caller holds its one reference.
  SAStudyTransport();
  SAStudyTransport(const SAStudyTransport&) = delete;
  SAStudyTransport& operator=(const SAStudyTransport&) = delete;

  // IUnknown: ISAStudyTransport and ISupportErrorInfo.
  HRESULT QueryInterface(const Platform::IID& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  // Adds a reference only while the object is alive (its count above zero):
  // false once its final release has begun.
  bool AddRefIfAlive();

  HRESULT InterfaceSupportsErrorInfo(const Platform::IID& iid) override;

  // The contract's types, as its method table names them.
  using ByteString = TavioServerAccessLib::ByteString;
  using VariantArray = TavioServerAccessLib::VariantArray;
  using eStudyInfoIndex = TavioServerAccessLib::eStudyInfoIndex;
  using eTransportType = TavioServerAccessLib::eTransportType;
  using eHostLocation = TavioServerAccessLib::eHostLocation;
  using eRequestPriority = TavioServerAccessLib::eRequestPriority;
  using SAREQUEST = TavioServerAccessLib::SAREQUEST;
  using IMAGEENTITY = TavioServerAccessLib::IMAGEENTITY;
  using MOVEPARAMS = TavioServerAccessLib::MOVEPARAMS;
  using MOVEPARAMSEX = TavioServerAccessLib::MOVEPARAMSEX;
  using MLUTINFO = TavioServerAccessLib::MLUTINFO;
  using STUDYAUDITMSGPARAMS = TavioServerAccessLib::STUDYAUDITMSGPARAMS;

#define SA_OVERRIDE_METHOD(id, name, params, args) HRESULT name params override;
  SA_METHODS_ISAStudyTransport(SA_OVERRIDE_METHOD)
#undef SA_OVERRIDE_METHOD

  // Gives the object a transport made elsewhere (as Create would); E_FAIL,
  // and `transport` dropped, when it already has one.
  HRESULT Attach(std::unique_ptr<SAStudyTransportBase> transport);
  // The wrapped transport (null before Create); the object keeps owning it.
  SAStudyTransportBase* GetTransport() const { return created ? transport.get() : nullptr; }
  Callback* GetCallback() const { return callback.load(); }
  void SetCallback(Callback* registry) { callback.store(registry); }

 private:
  ~SAStudyTransport() override;

  // Never null: the stand-in until a study transport is created.
  std::unique_ptr<SAStudyTransportBase> transport;
  bool created = false;
  std::atomic<Callback*> callback{nullptr};
  std::atomic<uint32_t> references_{1};
};
