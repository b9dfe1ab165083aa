// The supported SPI flash parts, searched in this order. Sizes are taken as
// listed, not derived from the identification bytes. Times are the parts'
// datasheet figures (typical, maximum). Rows corrected against their
// datasheets say so beside the row.
#include "spi/FlashPart.h"

namespace j45x {

// Row order matters: IdentifyFlashPart returns the first match, so a row whose third ID byte is
// 0xFF must follow any more exact row with the same first two bytes and command. Sizes count 4 KB
// units: wSize4K 16 is 65536 bytes, and with ucSectorSize4K 8 that makes two 32 KB sectors. In
// timing, page and byte programs are in microseconds, erases in milliseconds. Adding a row means
// raising kFlashPartCount too: too many rows do not compile, while too few leave zero-filled
// entries that the searches still visit.
const FlashPartInfo g_aFlashPartTable[kFlashPartCount] = {
    // 1
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x20, 0x10}, .szVendor = "MXIC", .szPart = "MX25L(V)512(C)",
     .timing = {1400, 5000, 60, 120, 700, 2000, 0}},
    // 2
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x20, 0x11}, .szVendor = "MXIC", .szPart = "MX25L100(2)5C/1006E",
     .timing = {1400, 5000, 60, 120, 1000, 2000, 0}},
    // 3
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x22, 0x10}, .szVendor = "MXIC", .szPart = "MX25L5121E",
     .timing = {1000, 3000, 40, 200, 500, 1500, 0}},
    // 4
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x22, 0x11}, .szVendor = "MXIC", .szPart = "MX25L1021E",
     .timing = {1000, 3000, 40, 200, 800, 2000, 0}},
    // 5
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x20, 0x12}, .szVendor = "MXIC", .szPart = "MX25L2006E",
     .timing = {1400, 5000, 60, 120, 1800, 4000, 0}},
    // 6
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x20, 0x13}, .szVendor = "MXIC", .szPart = "MX25x4006E",
     .timing = {1400, 5000, 60, 120, 3500, 7500, 0}},
    // 7
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x25, 0x33}, .szVendor = "MXIC", .szPart = "MX25U4035",
     .timing = {1200, 3000, 40, 200, 2500, 7500, 0}},
    // 8
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 256,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC2, 0x25, 0x34}, .szVendor = "MXIC", .szPart = "MX25U8035",
     .timing = {1200, 3000, 40, 200, 6000, 15000, 0}},
    // 9
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x50, 0x12}, .szVendor = "WinBond", .szPart = "W25Q20BW",
     .timing = {700, 3000, 30, 200, 600, 2000, 0}},
    // 10
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x50, 0x13}, .szVendor = "WinBond", .szPart = "W25Q40BW",
     .timing = {700, 3000, 30, 200, 1000, 4000, 0}},
    // 11
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x30, 0x10}, .szVendor = "WinBond", .szPart = "W25X05CL",
     .timing = {800, 3000, 60, 300, 300, 1000, 0}},
    // 12
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x30, 0x11}, .szVendor = "WinBond", .szPart = "W25X10B(C)L(V)",
     .timing = {800, 3000, 60, 300, 500, 2000, 0}},
    // 13
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x30, 0x12}, .szVendor = "WinBond", .szPart = "W25X20B(C)L(V)",
     .timing = {800, 3000, 60, 300, 1000, 3000, 0}},
    // 14
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x30, 0x13}, .szVendor = "WinBond", .szPart = "W25X40B(C)L(V)",
     .timing = {800, 3000, 60, 300, 2000, 6000, 0}},
    // 15
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xEF, 0x40, 0x13}, .szVendor = "WinBond", .szPart = "W25Q40BL(V)",
     .timing = {700, 3000, 30, 200, 1000, 4000, 0}},
    // 16
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x62, 0x06, 0x12}, .szVendor = "Sanyo", .szPart = "LE25FU206A",
     .timing = {1500, 4000, 40, 150, 300, 3000, 0}},
    // 17
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x62, 0x1E, 0x62}, .szVendor = "Sanyo", .szPart = "LE25FU406B",
     .timing = {1500, 4000, 40, 150, 500, 5000, 0}},
    // 18. F25L01PA is a 1 Mbit part (ESMT datasheet; ID capacity byte 0x11): 128 KB
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x8C, 0x30, 0x11}, .szVendor = "ESMT", .szPart = "F25L01PA",
     .timing = {1500, 5000, 90, 300, 1000, 2000, 0}},
    // 19. F25L05PA is a 512 Kbit part (ESMT datasheet; ID capacity byte 0x10): 64 KB
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x8C, 0x30, 0x10}, .szVendor = "ESMT", .szPart = "F25L05PA",
     .timing = {1500, 5000, 90, 300, 500, 1000, 0}},
    // 20
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xC8, 0x40, 0x13}, .szVendor = "Giga Device", .szPart = "GD25Q40",
     .timing = {700, 2400, 50, 300, 1500, 4000, 0}},
    // 21
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0xFA, .aucId = {0xC8, 0x40, 0x12}, .szVendor = "Giga Device", .szPart = "GD25Q20/1",
     .timing = {700, 2400, 50, 300, 800, 2500, 0}},
    // 22
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x96, .aucId = {0xC8, 0x40, 0x11}, .szVendor = "Giga Device", .szPart = "GD25Q10/D10B",
     .timing = {700, 2400, 50, 300, 500, 1500, 0}},
    // 23
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x96, .aucId = {0xC8, 0x40, 0x10}, .szVendor = "Giga Device", .szPart = "GD25Q512/D05B",
     .timing = {700, 2400, 50, 300, 300, 1000, 0}},
    // 24
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 8, .wSize4K = 16,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x20, 0x20, 0x10}, .szVendor = "NUMONYX", .szPart = "M25P05A",
     .timing = {1400, 5000, 650, 3000, 1000, 3000, 0}},
    // 25
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 8, .wSize4K = 32,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x20, 0x20, 0x11}, .szVendor = "NUMONYX", .szPart = "M25P10A",
     .timing = {1400, 5000, 650, 3000, 1300, 6000, 0}},
    // 26
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 16, .wSize4K = 32,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x20, 0x80, 0x11}, .szVendor = "NUMONYX", .szPart = "M25PE10",
     .timing = {800, 5000, 1000, 5000, 2000, 10000, 0}},
    // 27
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 16, .wSize4K = 64,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x20, 0x80, 0x12}, .szVendor = "NUMONYX", .szPart = "M25PE20",
     .timing = {800, 5000, 1000, 5000, 3000, 10000, 0}},
    // 28. M45PE10 has no chip erase (datasheet: page erase 0xDB and
    // 64 KB sector erase 0xD8, both with an address): erased sector by sector
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = kNoChipErase, .ucSectorSize4K = 16, .wSize4K = 32,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x16, .aucId = {0x20, 0x40, 0x11}, .szVendor = "NUMONYX", .szPart = "M45PE10",
     .timing = {800, 5000, 1000, 5000, 0, 0, 0}},
    // 29
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x1C, 0x31, 0x10}, .szVendor = "EON", .szPart = "EN25xF05",
     .timing = {1500, 5000, 90, 300, 500, 2000, 0}},
    // 30
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x1C, 0x31, 0x11}, .szVendor = "EON", .szPart = "EN25(L)F10",
     .timing = {1500, 5000, 90, 300, 1000, 3000, 0}},
    // 31
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x1C, 0x38, 0x11}, .szVendor = "EON", .szPart = "EN25S10",
     .timing = {1500, 5000, 90, 300, 1000, 3000, 0}},
    // 32
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x1C, 0x31, 0x12}, .szVendor = "EON", .szPart = "EN25F20",
     .timing = {1500, 5000, 90, 300, 2000, 4000, 0}},
    // 33
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x1C, 0x31, 0x13}, .szVendor = "EON", .szPart = "EN25F40",
     .timing = {1500, 5000, 90, 300, 4000, 8000, 0}},
    // 34. AT25F512A programs 128-byte pages (Atmel datasheet); FlashPageSize gives 128
    {.ucIdCmd = 0x15, .ucIdMode = 0, .ucChipEraseCmd = 0x62, .ucSectorSize4K = 8, .wSize4K = 16,
     .ucSectorEraseCmd = 0x52, .ucExtra = 0x16, .aucId = {0x1F, 0x65, 0xFF}, .szVendor = "ATMEL", .szPart = "AT25F512A(B)",
     .timing = {2000, 5000, 550, 1100, 1100, 2200, 0}},
    // 35
    {.ucIdCmd = 0x15, .ucIdMode = 0, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x1F, 0x66, 0xFF}, .szVendor = "ATMEL", .szPart = "AT25FS010",
     .timing = {1500, 5000, 75, 200, 1000, 3000, 0}},
    // 36
    {.ucIdCmd = 0xAB, .ucIdMode = 3, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x7B, 0x7F}, .szVendor = "PFLASH", .szPart = "PM25LV512A",
     .timing = {1500, 5000, 40, 100, 300, 800, 0}},
    // 37
    {.ucIdCmd = 0xAB, .ucIdMode = 3, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x7C, 0x7F}, .szVendor = "PFLASH", .szPart = "PM25LV010A",
     .timing = {1500, 5000, 40, 100, 500, 1500, 0}},
    // 38
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x05, 0x7F}, .szVendor = "PFLASH", .szPart = "PM25LD512C",
     .timing = {800, 3000, 40, 100, 200, 500, 0}},
    // 39
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x10, 0x7F}, .szVendor = "PFLASH", .szPart = "PM25LD010x",
     .timing = {800, 3000, 40, 100, 300, 800, 0}},
    // 40
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x11, 0x7F}, .szVendor = "PFLASH", .szPart = "PM25L(W)D020C",
     .timing = {800, 3000, 40, 100, 500, 1500, 0}},
    // 41
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x12, 0x7F}, .szVendor = "PFLASH", .szPart = "Pm25WD040",
     .timing = {800, 3000, 40, 100, 800, 2000, 0}},
    // 42
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x7E, 0x7F}, .szVendor = "PFLASH", .szPart = "Pm25LD040",
     .timing = {800, 3000, 40, 100, 800, 2000, 0}},
    // 43
    {.ucIdCmd = 0x9F, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0xD7, .ucExtra = 0x16, .aucId = {0x9D, 0x40, 0x11}, .szVendor = "PFLASH", .szPart = "Pm25LQ010A",
     .timing = {800, 3000, 40, 100, 300, 800, 0}},
    // 44
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x37, 0x30, 0x10}, .szVendor = "AMIC", .szPart = "A25L512",
     .timing = {1500, 5000, 90, 300, 600, 1500, 0}},
    // 45
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x37, 0x30, 0x11}, .szVendor = "AMIC", .szPart = "A25L010",
     .timing = {1500, 5000, 90, 300, 1200, 3000, 0}},
    // 46
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 64,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x37, 0x30, 0x12}, .szVendor = "AMIC", .szPart = "A25L020",
     .timing = {1500, 5000, 90, 300, 2400, 6000, 0}},
    // 47
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 1, .wSize4K = 128,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0x37, 0x30, 0x13}, .szVendor = "AMIC", .szPart = "A25L040",
     .timing = {1500, 5000, 90, 300, 4800, 12000, 0}},
    // 48. SST25VF512A is a 512 Kbit part (SST datasheet): 64 KB
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 16,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xBF, 0x48, 0xBF}, .szVendor = "SST", .szPart = "SST25VF512X",
     .timing = {14, 20, 18, 25, 70, 100, 14}},
    // 49
    {.ucIdCmd = 0x90, .ucIdMode = 3, .ucChipEraseCmd = 0x60, .ucSectorSize4K = 1, .wSize4K = 32,
     .ucSectorEraseCmd = 0x20, .ucExtra = 0x16, .aucId = {0xBF, 0x49, 0xBF}, .szVendor = "SST", .szPart = "SST25VF010A",
     .timing = {14, 20, 18, 25, 70, 100, 14}},
    // 50. M25P80 is an 8 Mbit part of 16 sectors of 64 KB (datasheet; ID
    // capacity byte 0x14): 1 MB
    {.ucIdCmd = 0x9F, .ucIdMode = 0, .ucChipEraseCmd = 0xC7, .ucSectorSize4K = 16, .wSize4K = 256,
     .ucSectorEraseCmd = 0xD8, .ucExtra = 0x14, .aucId = {0x20, 0x20, 0x14}, .szVendor = "Micron", .szPart = "M25P80",
     .timing = {1400, 5000, 600, 3000, 8000, 20000, 0}},
};

}  // namespace j45x
