// Allocations that fail: a query value union whose copy cannot allocate
// raises std::bad_alloc and keeps the value it held (a value taken from
// inside the union itself is copied before the union lets it go), and a
// query call raises at every allocation of the calling thread that fails,
// never handing out a null result.
//
// Every allocation of this test program goes through the operator new below,
// which a test can make fail on its own thread.
#include "OrbSupport.h"

#include "ifacestubs/Sarnith.h"
#include "platform/testing/TestKit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

namespace {

// Allocations this thread may still make before one fails; -1: none fails.
thread_local long allocationsBeforeFailure = -1;

}  // namespace

// Not inlined: GCC would take the inlined free() for a mismatched delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }
// The array and non-throwing forms go through the same new (libraries use
// them: the ORB's strings are arrays, ACE asks without exceptions). A
// sanitizer's runtime supplies each form it is not given here with its own,
// which neither fails on request nor pairs with the deletes above.
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}
[[gnu::noinline]] void operator delete[](void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

using IfaceStubsTest::encode;
using Union = Sarnith::Element::ValueUnion;

TEST(QueryUnionCopy, CopyThatCannotAllocateRaisesAndKeepsTheHeldValue) {
  if (std::strcmp(TestSupport::SanitizerName(), "thread") == 0)
    GTEST_SKIP() << "ThreadSanitizer's runtime handles allocation and exception unwinding itself: the "
                    "allocation failures this test's operator new injects are not the ones the code meets";
  Union::_tao_seq_ValueUnion unions;
  unions.length(1);
  unions[0].SIValue(3);
  Union::_tao_seq_Element elements;
  elements.length(1);
  elements[0].Tag = 0x00280030;
  elements[0].Value.FLValue(0.5);
  Calpeno::octetSeq octets;
  octets.length(2);
  octets[0] = 0xCA;
  octets[1] = 0xFE;
  struct Case {
    const char* branch;
    std::function<void(Union&)> set;
  };
  const Case cases[] = {
      {"ST", [](Union& u) { u.STValue("text"); }},
      {"DT", [](Union& u) { u.DTValue(Calpeno::DateTime{20261215, 1}); }},
      {"VS", [&](Union& u) { u.VSValue(unions); }},
      {"SQ", [&](Union& u) { u.SQValue(elements); }},
      {"BI", [&](Union& u) { u.BIValue(octets); }},
  };
  for (const Case& c : cases) {
    Union source;
    c.set(source);
    // The branch's own allocation fails, then (for a sequence) its buffer's.
    for (long allowed : {0L, 1L}) {
      SCOPED_TRACE(std::string(c.branch) + " after " + std::to_string(allowed) + " allocations");
      Union target;
      target.STValue("held");
      const auto before = encode(target);
      bool raised = false;
      allocationsBeforeFailure = allowed;
      try {
        target = source;
      } catch (const std::bad_alloc&) {
        raised = true;
      }
      allocationsBeforeFailure = -1;
      if (raised) {
        EXPECT_EQ(Sarnith::ST, target._d());
        EXPECT_STREQ("held", target.STValue());
        EXPECT_EQ(before, encode(target));
      } else {
        EXPECT_EQ(1, allowed);  // the copy needs a single allocation
        EXPECT_EQ(encode(source), encode(target));
      }
    }
  }
}

TEST(QueryUnionCopy, ValueFromInsideTheUnionIsCopiedBeforeItIsReleased) {
  Union::_tao_seq_ValueUnion unions;
  unions.length(1);
  unions[0].STValue("inside");
  Union value;
  value.VSValue(unions);
  value = value.VSValue()[0];
  ASSERT_EQ(Sarnith::ST, value._d());
  EXPECT_STREQ("inside", value.STValue());
  value.STValue(value.STValue());
  EXPECT_STREQ("inside", value.STValue());
}

}  // namespace

namespace {

// A call whose allocation fails at any point on the calling thread raises
// (std::bad_alloc or a CORBA system exception); it never hands out a null
// result, and the reference works again afterwards.
TEST(QueryCallAllocation, FailedAllocationRaisesAndNeverGivesANullResult) {
  IfaceStubsTest::PeerProcess peer;
  CORBA::Object_var object = IfaceStubsTest::orb()->string_to_object(peer.queryIor().c_str());
  Sarnith::Query_var query = Sarnith::Query::_narrow(object);
  ASSERT_FALSE(CORBA::is_nil(query));
  query->Ping();  // the connection is made
  int failures = 0;
  for (long allowed = 0; allowed < 10000; ++allowed) {
    Sarnith::Composite* result = nullptr;
    bool raised = false;
    allocationsBeforeFailure = allowed;
    try {
      result = query->ListQRPAE_TitleDescriptions();
    } catch (const std::bad_alloc&) {
      raised = true;
    } catch (const CORBA::SystemException&) {
      raised = true;
    }
    const bool failed = allocationsBeforeFailure == -1;
    allocationsBeforeFailure = -1;
    if (!failed) {  // the call made fewer allocations than allowed
      ASSERT_FALSE(raised);
      ASSERT_NE(nullptr, result);
      EXPECT_STREQ("titles", result->ID.in());
      delete result;
      break;
    }
    ++failures;
    EXPECT_TRUE(raised || result != nullptr) << allowed;
    delete result;
  }
  EXPECT_GT(failures, 0);
  Sarnith::Composite_var titles = query->ListQRPAE_TitleDescriptions();
  EXPECT_STREQ("titles", titles->ID.in());
}

}  // namespace
