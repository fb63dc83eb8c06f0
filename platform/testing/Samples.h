// Test helper: where the DICOM sample files nobody here wrote are found, the
// test files of Debian's python3-pydicom package. Tests, benchmarks and seed
// makers take the folder from here. Header-only.
#pragma once

#include <string>

namespace TestSupport {

// The folder of python3-pydicom's test files (no trailing '/').
inline std::string PydicomSamples() { return "/usr/lib/python3/dist-packages/pydicom/data/test_files"; }
inline std::string PydicomSample(const std::string& name) { return PydicomSamples() + "/" + name; }

}  // namespace TestSupport
