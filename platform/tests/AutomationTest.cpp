/*
 * Checks the automation helpers: looking up member names and ids, refusals by an empty set of
 * connection sinks, and the process-wide interface table. The table test uses a stack object whose
 * reference count shows what the table holds. It registers that object twice, fetches it from
 * several threads, then revokes both cookies, and the count must be back at zero before the
 * refused registrations are tried.
 */
#include <gtest/gtest.h>

#include "platform/Automation.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace Platform;

TEST(Automation, MemberNamesAnyCaseFirstEntryWins) {
  // Ids 1 and 3 carry the same name but for case, so looking up "open" must give 1, the earlier
  // entry.
  const InterfaceInfo info{IID_IDispatch, "ITest", {{1, "Open"}, {2, "Close"}, {3, "OPEN"}}};
  DISPID id = 0;
  EXPECT_EQ(info.IdOfName("open", &id), S_OK);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(info.IdOfName("Missing", &id), DISP_E_UNKNOWNNAME);
  EXPECT_STREQ(info.NameOfId(2), "Close");
  EXPECT_EQ(info.NameOfId(9), nullptr);
}

TEST(Automation, ConnectionSinksRefuseNullAndUnknownCookies) {
  ConnectionSinks sinks;
  uint32_t cookie = 5;
  EXPECT_EQ(sinks.Advise(nullptr, IID_IDispatch, &cookie), E_POINTER);
  EXPECT_EQ(sinks.Unadvise(1), CONNECT_E_NOCONNECTION);
  EXPECT_TRUE(sinks.Connections().empty());
}

// Counts its references; lives on the test's stack.
class Counted : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch) return E_NOINTERFACE;
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++references; }
  // Reaching zero deletes nothing, so the object can be offered to the table again after both
  // revokes.
  uint32_t Release() override { return --references; }
  HRESULT GetIDsOfNames(const std::string&, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID, REFIID, uint32_t, uint16_t, std::vector<Variant>&, Variant*) override { return S_OK; }
  // Atomic because the four fetching threads change it at once. It starts at 0, so it counts only
  // references taken by others.
  std::atomic<uint32_t> references{0};
};

TEST(Automation, GlobalInterfaceTableHoldsOneReferenceUntilRevoked) {
  Counted object;
  uint32_t first = 0, second = 0;
  ASSERT_EQ(GlobalInterfaceTable::RegisterInterface(&object, IID_IDispatch, &first), S_OK);
  ASSERT_EQ(GlobalInterfaceTable::RegisterInterface(&object, IID_IDispatch, &second), S_OK);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(object.references, 2u);

  // Fetched from other threads at once, each with a reference of its own.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([first] {
      for (int n = 0; n < 1000; ++n) {
        IDispatch* fetched = nullptr;
        // A failed ASSERT returns from this lambda only, ending one thread's loop while the test
        // goes on.
        ASSERT_EQ(GlobalInterfaceTable::GetInterface(first, IID_IDispatch, reinterpret_cast<void**>(&fetched)), S_OK);
        fetched->Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(object.references, 2u);

  void* none = nullptr;
  EXPECT_EQ(GlobalInterfaceTable::GetInterface(first, IID_IConnectionPoint, &none), E_NOINTERFACE);
  EXPECT_EQ(GlobalInterfaceTable::RevokeInterface(first), S_OK);
  EXPECT_EQ(GlobalInterfaceTable::RevokeInterface(first), E_INVALIDARG);
  EXPECT_EQ(GlobalInterfaceTable::GetInterface(first, IID_IDispatch, &none), E_INVALIDARG);
  EXPECT_EQ(GlobalInterfaceTable::GetInterface(0, IID_IDispatch, &none), E_INVALIDARG);
  EXPECT_EQ(GlobalInterfaceTable::RevokeInterface(second), S_OK);
  EXPECT_EQ(object.references, 0u);

  // Starts nonzero so that the check for 0 proves the refused call cleared it.
  uint32_t cookie = 7;
  EXPECT_EQ(GlobalInterfaceTable::RegisterInterface(nullptr, IID_IDispatch, &cookie), E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(GlobalInterfaceTable::RegisterInterface(&object, IID_IConnectionPoint, &cookie), E_NOINTERFACE);
  EXPECT_EQ(object.references, 0u);
}

}  // namespace
