/*
 * Keeps input sources by exact name, each with a flag for ownership. Since one source may stand
 * under several names, both replacement and destruction compare the pointers themselves before
 * deleting.
 */
#include "xml/Sax/XmlEntityDirectory.h"

#include <set>

#include "xml/Sax/XmlInputSource.h"

XmlEntityDirectory::XmlEntityDirectory() = default;

XmlEntityDirectory::~XmlEntityDirectory() {
  // A source entered twice as owned is still deleted once.
  std::set<XmlInputSource*> owned;
  for (auto& named : entries_)
    if (named.second.owned && named.second.source) owned.insert(named.second.source);
  for (XmlInputSource* source : owned) delete source;
}

void XmlEntityDirectory::addEntry(const ACE_CString& name, XmlInputSource* source, bool owned) {
  auto found = entries_.find(name);
  if (found == entries_.end()) {
    entries_.emplace(name, Entry{source, owned});
    return;
  }
  // Copied before the overwrite, since the checks below still need the old source and its flag.
  const Entry old = found->second;
  found->second = Entry{source, owned};
  // Entering the same source again under its name must not delete it, or the new entry would
  // dangle.
  if (!old.owned || !old.source || old.source == source) return;
  // The replaced source was ours: it goes unless another entry still holds it.
  for (const auto& named : entries_)
    if (named.second.source == old.source) return;
  delete old.source;
}

void XmlEntityDirectory::addEntry(const ACE_CString& name, XmlInputSource& source) {
  addEntry(name, &source, false);
}

XmlInputSource* XmlEntityDirectory::entry(const ACE_CString& name) const {
  const auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : found->second.source;
}
