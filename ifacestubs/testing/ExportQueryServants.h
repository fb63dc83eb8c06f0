// Servants of the export (Dovrell) and query (Sarnith) interfaces used by the
// interface tests, both in the test process and in the separate peer process.
//
// Like the study-file servants, every operation appends one line
// "Interface.operation:arg,arg,..." to the shared record with the arguments it
// received in order, and answers with values derived from them.
//
// A text argument (the request's user, a task id, a filter's user, an AE
// title, a query item's description) of the form "raise:<Exception>" makes the
// operation raise that exception whatever its raises clause says (a raised
// InvalidQueryItemState carries EXPIRED; "raise:bad_alloc" throws
// std::bad_alloc, as an allocation that fails); "null" makes the operation
// return a null result. A query item id of -1 raises InvalidQueryID, -2
// InvalidQueryItemState (EXPIRED) and -3 InvalidAE, which the item operations
// do not declare.
#pragma once

#include "ifacestubs/Dovrell.h"
#include "ifacestubs/Sarnith.h"
#include "ifacestubs/testing/RecordingServants.h"

#include <string>

namespace TestPeer {

// Throws the exception named after "raise:" in text, if it is one.
void raiseIfAsked(const char* text);

template <class Base, class Item, class ItemSeq>
class RecordingExportOf : public Base {
 public:
  RecordingExportOf(Recorder& recorder, const char* name) : recorder_(recorder), name_(name) {}

  char* submit(const Dovrell::DicomExportRequest& request) override;
  char* submitAnonymized(const Dovrell::DicomExportRequest& request,
                         const Calpeno::StringPairSeq& anonymization) override;
  Calpeno::StringSeq* listRemoteConfigurations() override;
  ItemSeq* listTasks(const Dovrell::ExportListFilter& filter) override;
  Item* getExportItem(const char* taskId) override;
  void retry(const char* taskId) override;
  void remove(const char* taskId) override;
  void Ping() override;

  // The address of the request the last submit received (a collocated call
  // passes the caller's own object).
  const void* lastRequest = nullptr;

 private:
  Item item(const std::string& id, CORBA::ULong images) const;
  void record(const std::string& operation, const std::string& arguments);

  Recorder& recorder_;
  std::string name_;
};

using RecordingExport = RecordingExportOf<POA_Dovrell::DicomExport, Dovrell::ExportItem, Dovrell::ExportItemSeq>;
using RecordingExport2 = RecordingExportOf<POA_Dovrell::DicomExport2, Dovrell::ExportItem2, Dovrell::ExportItem2Seq>;

class RecordingQuery : public POA_Sarnith::Query {
 public:
  explicit RecordingQuery(Recorder& recorder) : recorder_(recorder) {}

  Calpeno::StringSeq* ListQRPAE_Descriptions() override;
  Sarnith::Composite* ListQRPAE_TitleDescriptions() override;
  // The result's ID is "<query ID>@<aeTitle>/<level>"; its elements are the
  // query's, then one with tag 0x00080005 and a value left as constructed;
  // it has one child per child of the query; truncated is true for an odd
  // maxResults.
  Sarnith::Composite* QueryArchive(const Sarnith::Composite& query, const char* aeTitle, const char* level,
                                   CORBA::Long maxResults, CORBA::Boolean& truncated) override;
  Sarnith::QueryID SubmitMoveQuery(const Sarnith::QueryItem& item) override;
  Sarnith::QueryItemSeq* ListQueue(const char* user, CORBA::Boolean all) override;
  void RemoveQueryItem(Sarnith::QueryID id) override;
  void ActivateQueryItem(Sarnith::QueryID id) override;
  void ActivateAllErroredItems(const char* aeTitle) override;
  void Ping() override;

 private:
  Recorder& recorder_;
};

// Server interceptor that replaces the outcome of a request one of whose
// in-arguments is the text "replace": a user exception (in send_exception)
// and a reply (in send_reply) both become NO_PERMISSION. It records
// "replace exception of <op> result=<value>" and "replace reply of <op>".
class ReplacingInterceptor : public Interception::ServerRequestInterceptor {
 public:
  explicit ReplacingInterceptor(Recorder& recorder) : recorder_(recorder) {}
  void send_reply(Interception::ServerRequestInfo& info) override;
  void send_exception(Interception::ServerRequestInfo& info) override;

 private:
  Recorder& recorder_;
};

}  // namespace TestPeer
