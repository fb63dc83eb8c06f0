/*
 * Checks that the request and response of a data query keep their fields, repeated filters and
 * result rows in a tree of keyed, weighted elements and give them back unchanged. Plain text
 * fields go through a shared table check; filters and rows are added one at a time, then read both
 * from the tree and through the getters. The later tests build nested results by hand and walk
 * them with a visitor that records the order of its calls, including a tree too deep for the walk
 * to accept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FieldTable.h"
#include "vrx/Vrxlib/DataMessages.h"

namespace {

using VrxTest::checkFields;
using VrxTest::str;

TEST(DataMessages, FieldTables) {
  using Q = Vrx::DataRequest;
  // Weight 9 has no row here because it belongs to the repeatable QueryFilter element, which the
  // table cannot describe: the check sets a field twice and expects one element to remain.
  checkFields<Q>("DataRequest", false,
                 {{&Q::setToken, &Q::getToken, "Token", 2},
                  {&Q::setUserID, &Q::getUserID, "UserID", 3},
                  {&Q::setQueryType, &Q::getQueryType, "QueryType", 4},
                  {&Q::setSystemDSN, &Q::getSystemDSN, "SystemDSN", 5},
                  {&Q::setQueryID, &Q::getQueryID, "QueryID", 6},
                  {&Q::setPageSize, &Q::getPageSize, "PageSize", 7},
                  {&Q::setPageNumber, &Q::getPageNumber, "PageNumber", 8},
                  {&Q::setExamImages, &Q::getExamImages, "ExamImages", 10},
                  {&Q::setRowCount, &Q::getRowCount, "RowCount", 11}});
  using R = Vrx::DataResponse;
  checkFields<R>("DataResponse", false,
                 {{&R::setReturnStatus, &R::getReturnStatus, "ReturnStatus", 2},
                  {&R::setQueryID, &R::getQueryID, "QueryID", 3},
                  {&R::setPageNumber, &R::getPageNumber, "PageNumber", 4},
                  {&R::setPageCount, &R::getPageCount, "PageCount", 5},
                  {&R::setPageResultCount, &R::getPageResultCount, "PageResultCount", 6},
                  {&R::setQueryResultCount, &R::getQueryResultCount, "QueryResultCount", 7},
                  {&R::setRowCount, &R::getRowCount, "RowCount", 11}});
}

TEST(DataMessages, QueryFilters) {
  Vrx::DataRequest request;
  try {
    request.getQueryFilters();
    FAIL();
  } catch (const Vrx::UnsetKey& e) {
    EXPECT_EQ(str(e.getKey()), "QueryFilter");
  }
  request.addQueryFilter({{"Field", "PatientName"}, {"Value", "DOE*"}});
  // A field set between two filters must not disturb them: both come back in the order they were
  // added.
  request.setToken("t");
  request.addQueryFilter({{"Field", "Modality"}, {"Value", "CT"}});
  auto filters = request.getQueryFilters();
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(str(filters[0][1].second), "DOE*");
  EXPECT_EQ(str(filters[1][1].second), "CT");
  EXPECT_EQ(request.getTaggedValueList().getElement("QueryFilter").weight(), 9);
  EXPECT_NE(VrxTest::xmlForm(request).find(
                "<QueryFilter Field=\"PatientName\" Value=\"DOE*\"></QueryFilter>"),
            std::string::npos)
      << VrxTest::xmlForm(request);
}

TEST(DataMessages, ResultRows) {
  Vrx::DataResponse response;
  try {
    response.getQueryResults();
    FAIL();
  } catch (const Vrx::UnsetKey& e) {
    EXPECT_EQ(str(e.getKey()), "QueryResults");
  }
  // The three rows share one container, so the top level still has a single element afterwards.
  for (const char* name : {"A", "B", "C"}) response.addQueryResult({{"Name", name}});
  const SOS::MultiElementValue& top = response.getTaggedValueList();
  ASSERT_EQ(top.size(), 1);
  const SOS::Element& container = top.getElement("QueryResults");
  EXPECT_EQ(container.weight(), 8);
  const SOS::MultiElementValue& rows = container.getMultiElement();
  ASSERT_EQ(rows.size(), 3);
  for (auto it = rows.beginNoSort(); it != rows.endNoSort(); ++it) {
    EXPECT_EQ(str((*it)->key()), "row");
    EXPECT_EQ((*it)->weight(), 10);
    EXPECT_EQ(str((*it)->getSingle().value()), "");
  }
  auto results = response.getQueryResults();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(str(results[2][0].second), "C");

  // A container holding a text becomes an empty container on the next add.
  Vrx::DataResponse flat;
  flat.set("QueryResults", "text", 8);
  flat.addQueryResult({{"Name", "first"}});
  auto flatRows = flat.getQueryResults();
  // The old text does not come back as a row, so the new row is the only result.
  ASSERT_EQ(flatRows.size(), 1u);
  EXPECT_EQ(str(flatRows[0][0].second), "first");
}

// Records the visitor's calls as one line.
class Recorder : public Vrx::QueryResultsCallBack {
 public:
  void beginNested() override { calls += "begin,"; }
  void endNested() override { calls += "end,"; }
  void onElement(const SOS::Element* element) override { calls += str(element->key()) + ","; }
  std::string calls;
};

TEST(DataMessages, VisitorCallOrder) {
  Vrx::DataResponse response;
  SOS::MultiElementValue& container =
      response.getTaggedValueList().addMultiElement("QueryResults", {}, 8);
  container.addSingle("row", {{"n", "1"}}, 10);
  SOS::MultiElementValue& group = container.addMultiElement("group", {}, 10);
  group.addSingle("row", {{"n", "2"}}, 10);
  group.addSingle("row", {{"n", "3"}}, 10);
  Recorder recorder;
  response.getQueryResultsCB(&recorder);
  // A group is reported by its key first, then its children stand between begin and end. The outer
  // QueryResults container is not reported, which is why two levels give a single begin.
  EXPECT_EQ(recorder.calls, "row,group,begin,row,row,end,");
  // Only the first row is a direct child.
  EXPECT_EQ(response.getQueryResults().size(), 1u);

  Vrx::DataResponse rowless;
  SOS::MultiElementValue& empty =
      rowless.getTaggedValueList().addMultiElement("QueryResults", {}, 8);
  empty.addSingle("other", {}, 1).set("x");
  // A container without a row counts as no results and throws, while the visitor also walks
  // children with other keys.
  EXPECT_THROW(rowless.getQueryResults(), Vrx::UnsetKey);
  Recorder other;
  rowless.getQueryResultsCB(&other);
  EXPECT_EQ(other.calls, "other,");

  Vrx::DataResponse none;
  EXPECT_THROW(none.getQueryResultsCB(&other), Vrx::UnsetKey);
  none.getQueryResultsCB(nullptr, &other);  // a null element is no walk
}

TEST(DataMessages, VisitorRefusesHostileNesting) {
  Vrx::DataResponse response;
  SOS::MultiElementValue* level =
      &response.getTaggedValueList().addMultiElement("QueryResults", {}, 8);
  std::vector<SOS::MultiElementValue*> levels{level};
  for (int i = 0; i < 100000; ++i) {
    level = &level->addMultiElement("n", {}, 0);
    levels.push_back(level);
  }
  Recorder recorder;
  try {
    response.getQueryResultsCB(&recorder);
    FAIL();
  } catch (const Vrx::ParsingError& e) {
    // The walk must stop with an exception that states the limit, instead of recursing through the
    // 100,000 levels.
    EXPECT_NE(std::string(e.what()).find("256"), std::string::npos) << e.what();
  }
  // Taken apart from the deepest level up, so that no destructor recurses
  // 100,000 levels deep.
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) (*it)->clear();

  // The limit itself still walks.
  Vrx::DataResponse deep;
  level = &deep.getTaggedValueList().addMultiElement("QueryResults", {}, 8);
  for (int i = 0; i < Vrx::DataResponse::MAX_NESTING; ++i) level = &level->addMultiElement("n", {}, 0);
  Recorder walked;
  deep.getQueryResultsCB(&walked);
  // Each level adds n, begin and end with their commas, 2 + 6 + 4 = 12 characters, wherever the
  // nested calls fall. With a limit of 256 that makes 3072. The innermost group is empty and still
  // gets its begin and end.
  EXPECT_EQ(walked.calls.size(), Vrx::DataResponse::MAX_NESTING * std::string("n,begin,end,").size());
}

}  // namespace
