// The supported SPI flash parts, searched in this order. Sizes are taken as
// listed, not derived from the identification bytes.
#include "spi/FlashPart.h"

namespace j45x {

const FlashPartInfo g_aFlashPartTable[kFlashPartCount] = {
    // 1
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x20, 0x10}, .szVendor = "MXIC", .szPart = "MX25L(V)512(C)"},
    // 2
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x20, 0x11}, .szVendor = "MXIC", .szPart = "MX25L100(2)5C/1006E"},
    // 3
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x22, 0x10}, .szVendor = "MXIC", .szPart = "MX25L5121E"},
    // 4
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x22, 0x11}, .szVendor = "MXIC", .szPart = "MX25L1021E"},
    // 5
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x20, 0x12}, .szVendor = "MXIC", .szPart = "MX25L2006E"},
    // 6
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x20, 0x13}, .szVendor = "MXIC", .szPart = "MX25x4006E"},
    // 7
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x25, 0x33}, .szVendor = "MXIC", .szPart = "MX25U4035"},
    // 8
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 256,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x25, 0x34}, .szVendor = "MXIC", .szPart = "MX25U8035"},
    // 9
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x50, 0x12}, .szVendor = "WinBond", .szPart = "W25Q20BW"},
    // 10
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x50, 0x13}, .szVendor = "WinBond", .szPart = "W25Q40BW"},
    // 11
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x30, 0x10}, .szVendor = "WinBond", .szPart = "W25X05CL"},
    // 12
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x30, 0x11}, .szVendor = "WinBond", .szPart = "W25X10B(C)L(V)"},
    // 13
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x30, 0x12}, .szVendor = "WinBond", .szPart = "W25X20B(C)L(V)"},
    // 14
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x30, 0x13}, .szVendor = "WinBond", .szPart = "W25X40B(C)L(V)"},
    // 15
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x40, 0x13}, .szVendor = "WinBond", .szPart = "W25Q40BL(V)"},
    // 16
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x62, 0x06, 0x12}, .szVendor = "Sanyo", .szPart = "LE25FU206A"},
    // 17
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x62, 0x1E, 0x62}, .szVendor = "Sanyo", .szPart = "LE25FU406B"},
    // 18
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x8C, 0x30, 0x11}, .szVendor = "ESMT", .szPart = "F25L01PA"},
    // 19
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x8C, 0x30, 0x10}, .szVendor = "ESMT", .szPart = "F25L05PA"},
    // 20
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC8, 0x40, 0x13}, .szVendor = "Giga Device", .szPart = "GD25Q40"},
    // 21
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0xFA, .aucId = {0xC8, 0x40, 0x12}, .szVendor = "Giga Device", .szPart = "GD25Q20/1"},
    // 22
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x96, .aucId = {0xC8, 0x40, 0x11}, .szVendor = "Giga Device", .szPart = "GD25Q10/D10B"},
    // 23
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x96, .aucId = {0xC8, 0x40, 0x10}, .szVendor = "Giga Device", .szPart = "GD25Q512/D05B"},
    // 24
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 8, .wSize4K = 16,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x20, 0x20, 0x10}, .szVendor = "NUMONYX", .szPart = "M25P05A"},
    // 25
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 8, .wSize4K = 32,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x20, 0x20, 0x11}, .szVendor = "NUMONYX", .szPart = "M25P10A"},
    // 26
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 16, .wSize4K = 32,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x20, 0x80, 0x11}, .szVendor = "NUMONYX", .szPart = "M25PE10"},
    // 27
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 16, .wSize4K = 64,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x20, 0x80, 0x12}, .szVendor = "NUMONYX", .szPart = "M25PE20"},
    // 28
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xD8, .ucSectorSize4K = 16, .wSize4K = 32,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x20, 0x40, 0x11}, .szVendor = "NUMONYX", .szPart = "M45PE10"},
    // 29
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x1C, 0x31, 0x10}, .szVendor = "EON", .szPart = "EN25xF05"},
    // 30
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x1C, 0x31, 0x11}, .szVendor = "EON", .szPart = "EN25(L)F10"},
    // 31
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x1C, 0x38, 0x11}, .szVendor = "EON", .szPart = "EN25S10"},
    // 32
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x1C, 0x31, 0x12}, .szVendor = "EON", .szPart = "EN25F20"},
    // 33
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x1C, 0x31, 0x13}, .szVendor = "EON", .szPart = "EN25F40"},
    // 34
    {.ucIdCmd = 0x15, .ucIdMode = 0, .ucChipEraseCmd = 0x62, .ucSectorSize4K = 8, .wSize4K = 16,
     .ucSectorEraseCmd = 0x52, .ucExtra = 0x16, .aucId = {0x1F, 0x65, 0xFF}, .szVendor = "ATMEL", .szPart = "AT25F512A(B)"},
    // 35
    {.ucIdCmd = 0x15, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x1F, 0x66, 0xFF}, .szVendor = "ATMEL", .szPart = "AT25FS010"},
    // 36
    {.ucIdCmd = 0xAB, .ucIdMode = 3, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x7B, 0x7F}, .szVendor = "PFLASH", .szPart = "PM25LV512A"},
    // 37
    {.ucIdCmd = 0xAB, .ucIdMode = 3, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x7C, 0x7F}, .szVendor = "PFLASH", .szPart = "PM25LV010A"},
    // 38
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x05, 0x7F}, .szVendor = "PFLASH", .szPart = "PM25LD512C"},
    // 39
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x10, 0x7F}, .szVendor = "PFLASH", .szPart = "PM25LD010x"},
    // 40
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x11, 0x7F}, .szVendor = "PFLASH", .szPart = "PM25L(W)D020C"},
    // 41
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x12, 0x7F}, .szVendor = "PFLASH", .szPart = "Pm25WD040"},
    // 42
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x7E, 0x7F}, .szVendor = "PFLASH", .szPart = "Pm25LD040"},
    // 43
    {.ucIdCmd = 0x9F, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x40, 0x11}, .szVendor = "PFLASH", .szPart = "Pm25LQ010A"},
    // 44
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x37, 0x30, 0x10}, .szVendor = "AMIC", .szPart = "A25L512"},
    // 45
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x37, 0x30, 0x11}, .szVendor = "AMIC", .szPart = "A25L010"},
    // 46
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x37, 0x30, 0x12}, .szVendor = "AMIC", .szPart = "A25L020"},
    // 47
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x37, 0x30, 0x13}, .szVendor = "AMIC", .szPart = "A25L040"},
    // 48
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xBF, 0x48, 0xBF}, .szVendor = "SST", .szPart = "SST25VF512X"},
    // 49
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xBF, 0x49, 0xBF}, .szVendor = "SST", .szPart = "SST25VF010A"},
    // 50
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 4, .wSize4K = 16,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x14, .aucId = {0x20, 0x20, 0x14}, .szVendor = "Micron", .szPart = "M25P80"},
};

}  // namespace j45x
