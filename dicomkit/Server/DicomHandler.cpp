#include "dicomkit/Server/DicomHandler.h"

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include <map>

namespace Calpeno {
// Deletes every mapped object, then the map.
template <class Map>
struct pSTLMapDelete {
  static void Delete(Map* map) {
    if (!map) return;
    for (auto& entry : *map) delete entry.second;
    delete map;
  }
};
}  // namespace Calpeno

namespace {
typedef std::map<ACE_CString, DICOM::DicomHandler*> HandlerMap;
// Created when the library is loaded, destroyed with its prototypes when it is unloaded.
Calpeno::auto_ptr<HandlerMap, Calpeno::pSTLMapDelete<HandlerMap>> m_map(new HandlerMap);
ACE_Thread_Mutex m_mutex;
}  // namespace

bool DICOM::DicomHandlerFactory::registerHandler(const ACE_CString& serviceName, DicomHandler::Ptr prototype) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
  if (m_map->count(serviceName)) return false;  // the offered prototype goes with `prototype`
  (*m_map)[serviceName] = prototype.release();
  return true;
}

DICOM::DicomHandler::Ptr DICOM::DicomHandlerFactory::create(const ACE_CString& serviceName) {
  ACE_Guard<ACE_Thread_Mutex> guard(m_mutex);
  auto it = m_map->find(serviceName);
  if (it == m_map->end() || !it->second) return DicomHandler::Ptr();
  return it->second->clone();
}
