// Data queries of the older back end: DataRequest names a query, its paging
// and any number of filter rows; DataResponse brings one page back as a
// container of result rows, each row an attribute list of (name, value)
// pairs. Rows can be read all at once or walked with a caller's visitor
// (QueryResultsCallBack). The library does no paging of its own.
#pragma once

#include <vector>

#include "vrx/Vrxlib/MessageFields.h"

namespace Vrx {

// Implemented by callers of DataResponse::getQueryResultsCB; called on the
// caller's thread only. Exceptions it throws leave getQueryResultsCB as they are.
class VRX_EXPORT QueryResultsCallBack {
 public:
  virtual ~QueryResultsCallBack();
  // Before the walk descends into an element's nested list.
  virtual void beginNested() = 0;
  // After it has come back out of that list.
  virtual void endNested() = 0;
  // Once for every element reached, before any descent into it.
  virtual void onElement(const SOS::Element* element) = 0;
};

class VRX_EXPORT DataRequest : public VrxMessage {
  VRX_MESSAGE_FRAME(DataRequest, "DataRequest", false)
  VRX_TEXT_ACCESSORS(getToken, setToken, TOKEN, TOKENWEIGHT)
  VRX_TEXT_ACCESSORS(getUserID, setUserID, USERID, USERIDWEIGHT)
  VRX_TEXT_ACCESSORS(getQueryType, setQueryType, QUERYTYPE, QUERYTYPEWEIGHT)
  VRX_TEXT_ACCESSORS(getSystemDSN, setSystemDSN, SYSTEMDSN, SYSTEMDSNWEIGHT)
  VRX_TEXT_ACCESSORS(getQueryID, setQueryID, QUERYID, QUERYIDWEIGHT)
  VRX_TEXT_ACCESSORS(getPageSize, setPageSize, PAGESIZE, PAGESIZEWEIGHT)
  VRX_TEXT_ACCESSORS(getPageNumber, setPageNumber, PAGENUMBER, PAGENUMBERWEIGHT)
  VRX_TEXT_ACCESSORS(getExamImages, setExamImages, EXAMIMAGES, EXAMIMAGESWEIGHT)
  VRX_TEXT_ACCESSORS(getRowCount, setRowCount, ROWCOUNT, ROWCOUNTWEIGHT)
  // One filter row per call.
  void addQueryFilter(const AttributeList& filter) {
    addNullValue(QUERYFILTER, QUERYFILTERWEIGHT, filter);
  }
  // The attributes of every filter row in the list's current order;
  // UnsetKey("QueryFilter") when there is none.
  std::vector<AttributeList> getQueryFilters() const;

 private:
  VRX_FIELD(TOKEN, "Token", TOKENWEIGHT, 2)
  VRX_FIELD(USERID, "UserID", USERIDWEIGHT, 3)
  VRX_FIELD(QUERYTYPE, "QueryType", QUERYTYPEWEIGHT, 4)
  VRX_FIELD(SYSTEMDSN, "SystemDSN", SYSTEMDSNWEIGHT, 5)
  VRX_FIELD(QUERYID, "QueryID", QUERYIDWEIGHT, 6)
  VRX_FIELD(PAGESIZE, "PageSize", PAGESIZEWEIGHT, 7)
  VRX_FIELD(PAGENUMBER, "PageNumber", PAGENUMBERWEIGHT, 8)
  VRX_FIELD(QUERYFILTER, "QueryFilter", QUERYFILTERWEIGHT, 9)
  VRX_FIELD(EXAMIMAGES, "ExamImages", EXAMIMAGESWEIGHT, 10)
  VRX_FIELD(ROWCOUNT, "RowCount", ROWCOUNTWEIGHT, 11)
};

class VRX_EXPORT DataResponse : public VrxMessage {
  VRX_MESSAGE_FRAME(DataResponse, "DataResponse", false)
  VRX_TEXT_ACCESSORS(getReturnStatus, setReturnStatus, RETURNSTATUS, RETURNSTATUSWEIGHT)
  VRX_TEXT_ACCESSORS(getQueryID, setQueryID, QUERYID, QUERYIDWEIGHT)
  VRX_TEXT_ACCESSORS(getPageNumber, setPageNumber, PAGENUMBER, PAGENUMBERWEIGHT)
  VRX_TEXT_ACCESSORS(getPageCount, setPageCount, PAGECOUNT, PAGECOUNTWEIGHT)
  VRX_TEXT_ACCESSORS(getPageResultCount, setPageResultCount, PAGERESULTCOUNT,
                     PAGERESULTCOUNTWEIGHT)
  VRX_TEXT_ACCESSORS(getQueryResultCount, setQueryResultCount, QUERYRESULTCOUNT,
                     QUERYRESULTCOUNTWEIGHT)
  VRX_TEXT_ACCESSORS(getRowCount, setRowCount, ROWCOUNT, ROWCOUNTWEIGHT)

  // The deepest nesting getQueryResultsCB walks; deeper trees (only a hostile
  // or broken reply has them) raise ParsingError instead of exhausting the
  // stack.
  static constexpr int MAX_NESTING = 256;

  // Appends a "row" with these attributes to the first "QueryResults"
  // container, making the container when there is none.
  void addQueryResult(const AttributeList& row);
  // The attributes of every "row" of every container; UnsetKey
  // ("QueryResults") when there is no container or no row.
  std::vector<AttributeList> getQueryResults() const;
  // Walks every container's children with the visitor.
  void getQueryResultsCB(QueryResultsCallBack* callback) const;
  // Walks the nested list of one element (a container or any sub-tree).
  void getQueryResultsCB(const SOS::Element* element, QueryResultsCallBack* callback) const;

 private:
  void visit(const SOS::Element* element, QueryResultsCallBack* callback, int depth) const;

  VRX_FIELD(RETURNSTATUS, "ReturnStatus", RETURNSTATUSWEIGHT, 2)
  VRX_FIELD(QUERYID, "QueryID", QUERYIDWEIGHT, 3)
  VRX_FIELD(PAGENUMBER, "PageNumber", PAGENUMBERWEIGHT, 4)
  VRX_FIELD(PAGECOUNT, "PageCount", PAGECOUNTWEIGHT, 5)
  VRX_FIELD(PAGERESULTCOUNT, "PageResultCount", PAGERESULTCOUNTWEIGHT, 6)
  VRX_FIELD(QUERYRESULTCOUNT, "QueryResultCount", QUERYRESULTCOUNTWEIGHT, 7)
  VRX_FIELD(QUERYRESULTS, "QueryResults", QUERYRESULTSWEIGHT, 8)
  VRX_FIELD(ROW, "row", ROWWEIGHT, 10)
  VRX_FIELD(ROWCOUNT, "RowCount", ROWCOUNTWEIGHT, 11)
};

}  // namespace Vrx
