/*
 * Tests a list that reports a study UID as new when it is first added and again once it has gone
 * unused for longer than the maximum age. The tests set the list's clock through a subclass and
 * call handle_timeout themselves with the time of the sweep, so no test waits. Adding a known UID
 * renews it, and the sweeps then drop what has been idle too long.
 */
#include "vexelon/StudyDoc/DuplicateStudyUidList.h"

#include <gtest/gtest.h>

namespace {

using StudyDoc::DuplicateStudyUidList;

// The list with a clock the test sets; its timer is driven by hand.
class ClockedList : public DuplicateStudyUidList {
 public:
  ClockedList() : DuplicateStudyUidList(600, 3600) {}
  ClockedList(int sweep, int age) : DuplicateStudyUidList(sweep, age) {}
  ~ClockedList() override = default;
  ACE_Time_Value now{1000000};

 protected:
  ACE_Time_Value CurrentTime() const override { return now; }
};

TEST(DuplicateStudyUidList, AddReportsNewUidsOnceAnHour) {
  ClockedList list;
  EXPECT_TRUE(list.Add("1.2.3"));
  EXPECT_FALSE(list.Add("1.2.3"));
  list.now += ACE_Time_Value(1);
  EXPECT_TRUE(list.Add("4.5.6"));
  EXPECT_EQ(list.Entries(), 2u);

  // A sweep 3,601 s after 1.2.3's last use and 3,600 s after 4.5.6's.
  list.handle_timeout(list.now + ACE_Time_Value(3600));
  // An entry must be older than the 3,600 s to go: "4.5.6", at exactly that age, stays.
  EXPECT_EQ(list.Entries(), 1u);
  EXPECT_EQ(list.GetMap().count("4.5.6"), 1u);
  EXPECT_TRUE(list.Add("1.2.3"));
}

TEST(DuplicateStudyUidList, RenewalAndLruOrder) {
  ClockedList list;
  list.Add("a");
  list.now += ACE_Time_Value(10);
  list.Add("b");
  list.now += ACE_Time_Value(10);
  EXPECT_FALSE(list.Add("a"));  // renewed, now most recently used
  EXPECT_EQ(list.GetLRU().front().first, "b");
  EXPECT_EQ(list.GetLRU().back().first, "a");
  list.handle_timeout(list.now + ACE_Time_Value(3589));  // b unused for 3,599 s
  // "a" was renewed at 20 s and the sweep runs at 3,609 s, so it has been idle for 3,589 s and
  // stays too.
  EXPECT_EQ(list.Entries(), 2u);
  list.handle_timeout(list.now + ACE_Time_Value(3591));  // b for 3,601 s, a for 3,591 s
  EXPECT_EQ(list.Entries(), 1u);
  EXPECT_EQ(list.GetLRU().front().first, "a");

  EXPECT_EQ(list.Evict("x"), -1);
  EXPECT_EQ(list.Touch("x"), -1);
  list.Add("c");
  EXPECT_EQ(list.Touch("c"), 0);
  EXPECT_EQ(list.Evict("c"), 0);
  list.Add("d");
  {
    // Clear is called with the list's lock held, and the block releases it before Entries is
    // asked.
    ACE_GUARD(ACE_Recursive_Thread_Mutex, guard, list.GetLock());
    list.Clear();
  }
  EXPECT_EQ(list.Entries(), 0u);
}

TEST(DuplicateStudyUidList, NonPositiveArgumentsNeverExpire) {
  ClockedList list(0, 3600);
  // The age of 3600 is valid, but a sweep interval of 0 alone turns expiry off.
  EXPECT_EQ(list.MaxAge(), ACE_Time_Value::max_time);
  list.Add("a");
  EXPECT_EQ(list.GetLRU().front().second.first, ACE_Time_Value::max_time);
  list.handle_timeout(list.now + ACE_Time_Value(100000));
  EXPECT_EQ(list.Entries(), 1u);
}

TEST(DuplicateStudyUidList, InstanceIsOneList) {
  DuplicateStudyUidList* list = DuplicateStudyUidList::Instance();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list, DuplicateStudyUidList::Instance());
  // The instance outlives this test, so the UID has to be one that nothing else in the process
  // adds.
  EXPECT_TRUE(list->Add("9.9.9.instance"));
  EXPECT_FALSE(list->Add("9.9.9.instance"));
}

}  // namespace
