// Upgrades of study files from format versions "1.0" - "1.3" to "1.4".
// StudyUpgradeMgr is the process-wide registry of upgrade steps, keyed by the
// file name's extension ("vqk") and then by the version each step produces
// (in byte-wise text order). The directory asks it during open whether a file
// needs an upgrade for that access; the facade runs the upgrade after open.
// Each step changes the file through the facade and guards, so it runs under
// the file lock call by call, and each is safe to run again after an
// interruption (the version moves only when a step has finished).
#pragma once

#include <ace/SString.h>

#include <map>
#include <memory>
#include <string>

#include "vexelon/VexelonExport.h"

class VqkFF;

class VEXELON_EXPORT StudyUpgrader {
 public:
  virtual ~StudyUpgrader() = default;
  // Changes the file's components; 0.
  virtual int Upgrade(VqkFF& file) = 0;
  virtual const char* TargetVersion() const = 0;
  // Whether this step may force an upgrade for that access.
  virtual bool IsAllowed(bool) const { return true; }
};

// Folds "-b" copies into their base, then turns "##" study documents into
// presentation states.
class VEXELON_EXPORT Ver1_0To1_1 : public StudyUpgrader {
 public:
  int Upgrade(VqkFF& file) override;
  const char* TargetVersion() const override { return "1.1"; }
};

// Adds the study document's update component.
class VEXELON_EXPORT Ver1_1To1_2 : public StudyUpgrader {
 public:
  int Upgrade(VqkFF& file) override;
  const char* TargetVersion() const override { return "1.2"; }
};

class VEXELON_EXPORT Ver1_2To1_3 : public StudyUpgrader {
 public:
  int Upgrade(VqkFF&) override { return 0; }
  const char* TargetVersion() const override { return "1.3"; }
  bool IsAllowed(bool writable) const override { return writable; }
};

// Data CRCs and version "1.4" in every live component header.
class VEXELON_EXPORT Ver1_3To1_4 : public StudyUpgrader {
 public:
  int Upgrade(VqkFF& file) override;
  const char* TargetVersion() const override { return "1.4"; }
  bool IsAllowed(bool writable) const override { return writable; }
};

class VEXELON_EXPORT StudyUpgradeMgr {
 public:
  static StudyUpgradeMgr* instance();

  // Registers a step under the key of `extensionOrName` (takes ownership); a
  // version registered twice keeps the first (warning 2744).
  void AddUpgrader(const char* extensionOrName, const char* version, StudyUpgrader* upgrader);
  bool NeedsUpgrade(const char* path, const char* version, bool writable) const;
  void Upgrade(VqkFF& file) const;

  // The text after the last '.', lower-cased; empty without a '.', and
  // empty when it starts with a digit from 2 to 9 (a file named by a UID).
  static std::string UpgradeKey(const char* path);

 private:
  StudyUpgradeMgr();
  typedef std::map<std::string, std::unique_ptr<StudyUpgrader>> Steps;
  std::map<std::string, Steps> registry_;
};
