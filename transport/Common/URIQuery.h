// One query part of a URI: parameter names (ordered bytewise) each with its
// values in the order they were added. Plain text: nothing is escaped.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "transport/Common/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Common {

class TRANSPORT_COMMON_EXPORT URIQuery {
 public:
  URIQuery() = default;
  URIQuery(const URIQuery&) = default;
  URIQuery& operator=(const URIQuery&) = default;
  ~URIQuery() = default;

  void SetItem(const std::string& name, const std::vector<std::string>& values);
  void AddItemValue(const std::string& name, const std::string& value);
  // The values of `name`, or null when absent.
  const std::vector<std::string>* GetItem(const std::string& name) const;
  const std::vector<std::string>* GetParameter(const std::string& name) const;
  // Number of distinct names.
  unsigned int GetCount() const;
  // name=value pairs joined with '&', names in order, values in order.
  std::string ToString() const;

  bool operator==(const URIQuery& other) const { return items_ == other.items_; }

 private:
  std::map<std::string, std::vector<std::string>> items_;
};

}  // namespace Common
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
