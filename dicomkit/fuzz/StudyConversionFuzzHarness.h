// The fuzz harness of ConvertDcmFileToStudy, shared by the libFuzzer target
// and the corpus replay of the suite: the input is written to a file of its
// own and converted into a new study document. Whatever the input, the
// conversion must neither crash nor report what it did not do: 0 with
// exactly one series holding one image, or -1 with no series.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "dicomkit/dicomkit.h"
#include "vexelon/StudyDoc/XmlStudy.h"

namespace StudyConversionFuzz {

struct Outcome {
  int result = -1;
  int series = 0;
  int images = 0;
  bool Consistent() const { return result == 0 ? series == 1 && images == 1 : result == -1 && series == 0; }
};

// The file every input is written to, removed when the process ends.
class InputFile {
 public:
  InputFile() {
    const char* folder = getenv("TMPDIR");
    path_ = std::string(folder && *folder ? folder : "/tmp") + "/study-fuzz-XXXXXX";
    const int fd = mkstemp(&path_[0]);
    if (fd >= 0) close(fd);
  }
  ~InputFile() { unlink(path_.c_str()); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool Write(const uint8_t* data, size_t size) const {
    const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
    return done == size;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The application the conversions run for, registered with the library's
// current session (a test process releases the library between tests, and
// an id of an earlier session names nothing; a title already registered
// answers its id).
inline int Application() {
  return dicomkit::instance() ? dicomkit::instance()->RegisterAETitle("FUZZ", false) : -1;
}

inline Outcome Run(const InputFile& file, const uint8_t* data, size_t size) {
  Outcome outcome;
  if (!file.Write(data, size)) return outcome;
  StudyDoc::XmlStudy study;
  outcome.result = dicomkit::ConvertDcmFileToStudy(file.Path().c_str(), Application(), study);
  outcome.series = study.numberOfSeries();
  if (outcome.series > 0) outcome.images = study.beginSeries()->second->numberOfImages();
  return outcome;
}

}  // namespace StudyConversionFuzz
