// Job query criteria as query strings: which pairs, in which order, how
// values are encoded, and how period ends become UTC texts under zones with
// and without daylight saving.
#include <gtest/gtest.h>

#include <string>

#include "platform/testing/LogCapture.h"
#include "platform/testing/ScopedTimeZone.h"
#include "restclients/JobServiceToolkit/QueryCriteria.h"

using namespace Tolvane::Qen::JobService::Toolkit;

namespace {

std::string Str(const Text& text) { return std::string(text.c_str(), text.length()); }

// Pins TZ for one test and restores it after.
class Zone : public ::testing::Test {
 protected:
  static void Use(const char* zone) { TestSupport::ScopedTimeZone::Use(zone); }
  // A refused text comes back as "(none)", so it cannot be confused with a conversion that
  // succeeded but gave an empty text.
  static std::string Utc(const char* local) {
    Text utc;
    if (!ToUtcQueryText(local, utc)) return "(none)";
    return Str(utc);
  }

 private:
  // gtest builds a new fixture for each test, so the zone is put back when this member is
  // destroyed, even after a failed assertion.
  TestSupport::ScopedTimeZone zone_;
};

}  // namespace

TEST(ExpandOptionQuery, PartsComeInTheirFixedOrder) {
  ExpandOption expand;
  EXPECT_EQ("", Str(expand.GetQueryString()));
  // The flags are independent: asking for output adds jobstatus/output but not jobstatus itself.
  // Below, failure is set before status and still comes after it, so the order of the setter calls
  // does not matter.
  expand.SetExpandJobInput(true);
  expand.SetExpandJobOutput(true);
  EXPECT_EQ("input,jobstatus/output", Str(expand.GetQueryString()));
  expand.SetExpandJobFailureInfo(true);
  expand.SetExpandJobStatus(true);
  EXPECT_EQ("input,jobstatus,jobstatus/failure,jobstatus/output", Str(expand.GetQueryString()));
  EXPECT_TRUE(expand.GetExpandJobFailureInfo() && expand.GetExpandJobInput() && expand.GetExpandJobOutput() &&
              expand.GetExpandJobStatus());
}

TEST(QueryCriterionQuery, PairsAndTheirOrder) {
  QueryCriterion fresh;
  // An untouched criterion still sends a limit of 100.
  EXPECT_EQ("maxresult=100", Str(fresh.GetQueryString()));

  QueryCriterion index;
  // Zero means different things here: a max result of 0 removes the pair, while a start index of 0
  // is a real value and is sent.
  index.SetMaxResult(0);
  index.SetStartIndex(0);
  EXPECT_EQ("startindex=0", Str(index.GetQueryString()));

  QueryCriterion half;
  // A period needs both ends; with only the start set, neither key is sent.
  half.SerSubmitPeriodFrom("2010-05-11 10:00:00");
  half.SetOrderBy("DESC");  // without a column: no orderby
  half.SetIsLocal(false);   // never sent
  EXPECT_EQ("maxresult=100", Str(half.GetQueryString()));

  QueryCriterion order;
  // A column without a direction sorts ascending, hence the :ASC below.
  order.SetColumnName("SubmitDateTime");
  order.SetJobName("n");
  order.SetJobType("t");
  // The pairs follow the byte order of their keys, not the order of the setters. The capital N in
  // jobName is part of the key and puts it before jobtype.
  EXPECT_EQ("jobName=n&jobtype=t&maxresult=100&orderby=SubmitDateTime:ASC", Str(order.GetQueryString()));

  QueryCriterion all;
  ExpandOption expand;
  expand.SetExpandJobFailureInfo(true);
  expand.SetExpandJobInput(true);
  expand.SetExpandJobOutput(true);
  expand.SetExpandJobStatus(true);
  all.SetExpandOption(expand);
  all.SetJobPriority("High");
  all.SetJobState("DONE");
  all.SetUserId("u");
  all.SetResourceAffinity("ra");
  all.SetJSLocation("js");
  all.SetJpmIdentity("jpm");
  all.SetSubmissionLocation("sl");
  all.SetGetInternalJob(true);
  all.SetStartIndex(200);
  all.SetMaxResult(50);
  EXPECT_EQ("$expand=input,jobstatus,jobstatus/failure,jobstatus/output&getinternaljob=true&jobpriority=High"
            "&jobstate=DONE&jpmidentity=jpm&jslocation=js&maxresult=50&resourceaffinity=ra&startindex=200"
            "&submissionlocation=sl&userid=u",
            Str(all.GetQueryString()));
}

TEST(QueryCriterionQuery, ValuesCannotAddKeys) {
  QueryCriterion criterion;
  // The &, = and # are encoded, so the text stays one value and the only real maxresult is the
  // default 100. Non-ASCII text is encoded byte by byte: the two bytes C3 B6 become %C3%B6. The
  // colon between column and direction is added after both are encoded, so the one inside
  // "Sub:mit" becomes %3A and the separator stays plain.
  criterion.SetJobType("a&maxresult=1#x");
  criterion.SetUserId("J\xC3\xB6rg 100%/?");
  criterion.SetColumnName("Sub:mit");
  criterion.SetOrderBy("A=B");
  EXPECT_EQ("jobtype=a%26maxresult%3D1%23x&maxresult=100&orderby=Sub%3Amit:A%3DB&userid=J%C3%B6rg%20100%25%2F%3F",
            Str(criterion.GetQueryString()));
}

TEST(DeleteCriterionQuery, Pairs) {
  // Unlike getinternaljob in a job query, deleteinternaljob is sent even when it was not set, and
  // it comes after the filters.
  DeleteCriterion fresh;
  EXPECT_EQ("deleteinternaljob=false", Str(fresh.GetQueryString()));
  DeleteCriterion type;
  type.SetJobType("t");
  EXPECT_EQ("jobtype=t&deleteinternaljob=false", Str(type.GetQueryString()));
  DeleteCriterion all;
  all.SetJobState("DONE");
  all.SetJobType("t t");
  all.SetDeleteInternalJob(true);
  EXPECT_EQ("jobstate=DONE&jobtype=t%20t&deleteinternaljob=true", Str(all.GetQueryString()));
}

TEST_F(Zone, OneHourEastWithoutDaylightSaving) {
  // In this notation the sign is reversed: XXX-1 is one hour ahead of UTC, so 10:00 local becomes
  // 09:00. Date and time may be joined by a space or a T, and 00:30 falls back to the previous
  // day.
  Use("XXX-1");
  EXPECT_EQ("2010-05-11T09:00:00z", Utc("2010-05-11 10:00:00"));
  EXPECT_EQ("2010-05-11T22:30:00z", Utc("2010-05-11T23:30:00"));
  EXPECT_EQ("2010-05-10T23:30:00z", Utc("2010-05-11 00:30:00"));
}

// Each end is converted with the offset in force on its own date, whatever
// the season on the day the query is made; expected values from the zone's
// rules (last Sunday of March 02:00, last Sunday of October 03:00).
TEST_F(Zone, EachEndUsesTheOffsetOfItsOwnDate) {
  // Local time is one hour ahead of UTC in winter and two in summer, so noon becomes 11:00 in
  // January and 10:00 in July. On 28 March 01:30 and 03:30 look two hours apart but are one hour
  // apart in UTC. The cases keep clear of 02:30 on the change days, which is skipped in spring and
  // occurs twice in autumn.
  Use("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    const char* local;
    const char* utc;
  } cases[] = {
      {"2010-01-15 12:00:00", "2010-01-15T11:00:00z"}, {"2010-07-15 12:00:00", "2010-07-15T10:00:00z"},
      {"2010-03-28 01:30:00", "2010-03-28T00:30:00z"},  // just before the spring change
      {"2010-03-28 03:30:00", "2010-03-28T01:30:00z"},  // just after it
      {"2010-10-31 01:30:00", "2010-10-30T23:30:00z"},  // summer time, the autumn morning
      {"2010-10-31 03:30:00", "2010-10-31T02:30:00z"},  // after the autumn change
  };
  for (const auto& c : cases) EXPECT_EQ(c.utc, Utc(c.local)) << c.local;

  // The same conversion through a whole query, with the two ends of each period under different
  // offsets. The colons in the times are sent plain.
  QueryCriterion criterion;
  criterion.SerSubmitPeriodFrom("2010-01-15 12:00:00");
  criterion.SetSubmitPeriodTo("2010-07-15 12:00:00");
  criterion.SetCompletedPeriodFrom("2010-03-28 01:30:00");
  criterion.SetCompletedPeriodTo("2010-03-28 03:30:00");
  // Removes the default limit, so the expected string holds the periods only.
  criterion.SetMaxResult(0);
  EXPECT_EQ("completedperiodfrom=2010-03-28T00:30:00z&completedperiodto=2010-03-28T01:30:00z"
            "&submitperiodfrom=2010-01-15T11:00:00z&submitperiodto=2010-07-15T10:00:00z",
            Str(criterion.GetQueryString()));
}

TEST_F(Zone, APeriodWithAnEndThatDoesNotParseIsLeftOut) {
  Use("XXX-1");
  TestSupport::LogCapture log;
  QueryCriterion criterion;
  // Each period has one good and one bad end, the bad one last in the first and first in the
  // second. Both ends are dropped together, since one alone would ask for a different range. Month
  // 13 and hour 99 must be refused, not carried over into a later date.
  criterion.SerSubmitPeriodFrom("2010-05-11 10:00:00");
  criterion.SetSubmitPeriodTo("yesterday");
  criterion.SetCompletedPeriodFrom("2010-13-45 99:00:00");
  criterion.SetCompletedPeriodTo("2010-05-11 10:00:00");
  EXPECT_EQ("maxresult=100", Str(criterion.GetQueryString()));
  EXPECT_TRUE(log.Contains("submitperiodfrom/submitperiodto is left out")) << log.Text();
  EXPECT_TRUE(log.Contains("completedperiodfrom/completedperiodto is left out")) << log.Text();
  EXPECT_EQ("(none)", Utc(""));
}
