#include "transport/Common/URIQuery.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Common {

void URIQuery::SetItem(const std::string& name, const std::vector<std::string>& values) { items_[name] = values; }

void URIQuery::AddItemValue(const std::string& name, const std::string& value) { items_[name].push_back(value); }

const std::vector<std::string>* URIQuery::GetItem(const std::string& name) const {
  auto it = items_.find(name);
  return it == items_.end() ? nullptr : &it->second;
}

const std::vector<std::string>* URIQuery::GetParameter(const std::string& name) const { return GetItem(name); }

unsigned int URIQuery::GetCount() const { return static_cast<unsigned int>(items_.size()); }

std::string URIQuery::ToString() const {
  std::string text;
  for (const auto& item : items_) {
    for (const std::string& value : item.second) {
      if (!text.empty()) text += '&';
      text += item.first;
      text += '=';
      text += value;
    }
  }
  return text;
}

}  // namespace Common
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
