// The portable build links ICU without its data file: the normalisation, case mapping and
// character property data the program uses are compiled into ICU's common library. ICU still
// refers to the data file's table by name, so it gets this one, which lists no entries; a
// lookup in it finds nothing, and ICU then looks for a data file on disk, as with any missing
// entry.

#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstdint>

namespace {

struct emptyTable {
  std::uint16_t headerSize;  // the header, padded to 32 bytes
  std::uint8_t magic1;
  std::uint8_t magic2;
  UDataInfo info;
  std::uint8_t padding[8];
  std::uint32_t count;  // a table of pointers with no entry
  std::uint32_t reserved;
  const void* entries[2];
};

}  // namespace

extern "C" U_EXPORT const emptyTable U_ICUDATA_ENTRY_POINT;
extern "C" U_EXPORT const emptyTable U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo),
     0,
     U_IS_BIG_ENDIAN,
     U_CHARSET_FAMILY,
     sizeof(UChar),
     0,
     {0x54, 0x6f, 0x43, 0x50},  // "ToCP"
     {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {0, 0, 0, 0, 0, 0, 0, 0},
    0,
    0,
    {nullptr, nullptr},
};
