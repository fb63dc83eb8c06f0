# Every outside library the deliverables call, found once for the whole tree.
# Debian 12 packages; build.sh installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
pkg_check_modules(ACE_SSL REQUIRED IMPORTED_TARGET ACE_SSL)
# Debian's ACE_SSL.pc names /usr/kerberos/include, which does not exist.
set_property(TARGET PkgConfig::ACE_SSL PROPERTY INTERFACE_INCLUDE_DIRECTORIES "")

find_package(ZLIB REQUIRED)
find_package(XercesC 3.2 REQUIRED)
find_package(LibXml2 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS regex)
find_package(OpenSSL 3 REQUIRED)
# DICOM reading of the codec example and the decode benchmark; DCMTK's IJG
# codecs decode 12-bit and lossless JPEG streams for the image library.
find_package(DCMTK REQUIRED CONFIG)
# JPEG (8-bit lossy) and JPEG 2000 decoding of DICOM pixel data.
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(OPENJP2 REQUIRED IMPORTED_TARGET libopenjp2)

# CORBA: omniORB with its dynamic library (type codes, Any) and the IDL compiler.
pkg_check_modules(OMNIORB REQUIRED IMPORTED_TARGET omniORB4 omniDynamic4)
find_program(OMNIIDL_PROGRAM omniidl REQUIRED)

# The HTTP client back ends of the transport stack.
find_package(CURL REQUIRED)
# The add-ons' JSON (lock answers, selected exams, the exam menu).
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
# Transaction ids of the REST toolkit.
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

# OpenJPH (HTJ2K), timed beside the codec by the benchmarks only. Debian's
# openjph.pc names no library and no include folder, so the library and its
# headers are found directly.
if(CALPENO_BUILD_BENCH)
  find_path(OPENJPH_INCLUDE_DIR openjph/ojph_codestream.h REQUIRED)
  find_library(OPENJPH_LIBRARY openjph REQUIRED)
  add_library(OpenJPH::OpenJPH UNKNOWN IMPORTED)
  set_target_properties(OpenJPH::OpenJPH PROPERTIES IMPORTED_LOCATION "${OPENJPH_LIBRARY}"
                                                    INTERFACE_INCLUDE_DIRECTORIES "${OPENJPH_INCLUDE_DIR}")
endif()
