/*
 * Reads and writes the repeated rows of query messages, which sit in the message's tagged value
 * list. A request keeps its filters directly in that list, while a response nests its rows one
 * level down, inside QUERYRESULTS containers. Result rows come back either as copied attribute
 * lists or through a callback, where both public overloads end in the recursive visit.
 */
#include "vrx/Vrxlib/DataMessages.h"

#include <string>

namespace Vrx {

QueryResultsCallBack::~QueryResultsCallBack() = default;
DataRequest::~DataRequest() = default;
DataResponse::~DataResponse() = default;

std::vector<AttributeList> DataRequest::getQueryFilters() const {
  const SOS::MultiElementValue& list = getTaggedValueList();
  std::vector<AttributeList> filters;
  for (auto it = list.beginNoSort(); it != list.endNoSort(); ++it)
    if ((*it)->key() == QUERYFILTER) filters.push_back((*it)->attributes());
  if (filters.empty()) throw UnsetKey(QUERYFILTER);
  return filters;
}

void DataResponse::addQueryResult(const AttributeList& row) {
  SOS::MultiElementValue& list = getTaggedValueList();
  SOS::MultiElementValue* container = nullptr;
  try {
    auto first = list.begin(QUERYRESULTS);
    if (first != list.end(QUERYRESULTS)) {
      SOS::Element& element = **first;
      // A container that has no nested list yet gets one here, so the row joins it instead of
      // starting a second container.
      container = hasNestedList(element) ? &element.getMultiElement() : &element.addMultiElement();
    }
  } catch (const std::exception&) {
    container = nullptr;
  }
  // Reached when no container exists, or when looking it up or opening it threw; the row then goes
  // into a fresh one.
  if (!container) container = &list.addMultiElement(QUERYRESULTS, AttributeList(), QUERYRESULTSWEIGHT);
  container->addSingle(ROW, row, ROWWEIGHT);
}

std::vector<AttributeList> DataResponse::getQueryResults() const {
  const SOS::MultiElementValue& list = getTaggedValueList();
  auto first = list.begin(QUERYRESULTS);
  auto last = list.end(QUERYRESULTS);
  if (first == last) throw UnsetKey(QUERYRESULTS);
  std::vector<AttributeList> rows;
  for (; first != last; ++first) {
    if (!hasNestedList(**first)) continue;
    const SOS::MultiElementValue& container = (*first)->getMultiElement();
    for (auto child = container.beginNoSort(); child != container.endNoSort(); ++child)
      if ((*child)->key() == ROW) rows.push_back((*child)->attributes());
    if (rows.empty()) throw UnsetKey(QUERYRESULTS);
  }
  return rows;
}

void DataResponse::getQueryResultsCB(QueryResultsCallBack* callback) const {
  const SOS::MultiElementValue& list = getTaggedValueList();
  auto first = list.begin(QUERYRESULTS);
  auto last = list.end(QUERYRESULTS);
  if (first == last) throw UnsetKey(QUERYRESULTS);
  for (; first != last; ++first) getQueryResultsCB(*first, callback);
}

void DataResponse::getQueryResultsCB(const SOS::Element* element,
                                     QueryResultsCallBack* callback) const {
  // Depth counts from the element passed in, so each container gets the full nesting allowance.
  visit(element, callback, 0);
}

void DataResponse::visit(const SOS::Element* element, QueryResultsCallBack* callback,
                         int depth) const {
  if (!element || !hasNestedList(*element)) return;
  // Depths 0 to 256 pass and 257 throws; callbacks already made for shallower elements are not
  // undone.
  if (depth > MAX_NESTING)
    throw ParsingError(QUERYRESULTS, ACE_CString(("result rows nested deeper than " +
                                                  std::to_string(MAX_NESTING) + " levels")
                                                     .c_str()));
  const SOS::MultiElementValue& children = element->getMultiElement();
  for (auto child = children.beginNoSort(); child != children.endNoSort(); ++child) {
    callback->onElement(*child);
    // An element with a nested list yields onElement, beginNested, its children, then endNested.
    // An exception from deeper down skips the endNested calls still due.
    if (hasNestedList(**child)) {
      callback->beginNested();
      visit(*child, callback, depth + 1);
      callback->endNested();
    }
  }
}

}  // namespace Vrx
