// Which servers hold which images: image UID -> the (host, study path) pairs
// of the servers that hold it. The host is compared with a study transport's
// host, the path with the path parameter of its study URL.
#pragma once

#include <ace/SString.h>

#include <map>
#include <utility>
#include <vector>

// An ordered map from a key to a list of values.
template <class Key, class Value>
class MapKeyToUniqueCollection {
 public:
  typedef std::vector<Value> Collection;
  typedef std::map<Key, Collection> Map;

  virtual ~MapKeyToUniqueCollection() = default;

  Map& GetMap() { return map_; }
  const Map& GetMap() const { return map_; }

 private:
  Map map_;
};

class ImageUIDToHostPair : public MapKeyToUniqueCollection<ACE_CString, std::pair<ACE_CString, ACE_CString>> {};
