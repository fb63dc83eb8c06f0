// Reads a coded image header written a moment ago through the installed
// headers and libraries, and says so.
#include <cstdio>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "vexelon/Transform/VqkImageHeader.h"

int main() {
  VqkImageHeader header;
  header.m_rows = 3;
  std::vector<uint8_t> bytes(VqkImageHeader::HEADER_SIZE);
  header.WriteTo(bytes.data());
  Calpeno::ByteReader reader(bytes, 16);
  const int32_t rows = reader.I32("rows");
  std::printf("rows %d\n", rows);
  return rows == 3 ? 0 : 1;
}
