// The simulated flash's own description of each supported part, written from
// the parts' public datasheets and kept apart from the tool's part table, so
// that a mistake in the table cannot change the tool and the model together.
// tests/test_flash_datasheets.cpp compares the two and lists every difference.
//
// Times are the datasheets' figures, typical and maximum; the model's busy
// times default to the typical page program and sector erase and to the
// maximum chip erase (the wait the tool must be able to sit out).
#pragma once

#include <cstddef>
#include <cstdint>

namespace j45x::sim {

// One identification command the part answers: after the command and
// `dummyBytes` bytes (an address the part ignores), it shifts out `bytes`,
// repeated for as long as it is clocked.
struct IdAnswer {
    uint8_t command;
    uint8_t dummyBytes;
    uint8_t length;  // 1 to 4
    uint8_t bytes[4];
    bool confirmed;  // false: the datasheet could not confirm this answer; kept as the tool expects it
};

// An erase that takes a 24-bit address and erases the aligned block holding it.
struct AddressedErase {
    uint8_t command;
    uint32_t bytes;
};

struct FlashDatasheet {
    const char* part;      // the part's name as the tool lists it
    uint32_t capacity;     // bytes
    uint32_t pageSize;     // page program wraps inside a page of this many bytes (SST: 1, byte program)
    uint32_t sectorBytes;  // the erase unit the sector-erase time is given for
    IdAnswer idAnswers[2];
    size_t idAnswerCount;
    uint8_t chipErase[2];  // the chip erase commands the part takes alone
    size_t chipEraseCount;
    AddressedErase addressedErases[3];
    size_t addressedEraseCount;
    bool sst;          // 0x50 before a status write, 0xAF auto-address-increment, 0x02 one byte
    bool statusWrite;  // the part has a status write (0x01) and protection bits
    uint32_t pageProgramTypUs, pageProgramMaxUs;
    uint32_t sectorEraseTypMs, sectorEraseMaxMs;
    uint32_t chipEraseTypMs, chipEraseMaxMs;  // 0: no chip erase
    uint32_t byteProgramTypUs;                // SST byte program; 0 for the others
    const char* source;
    const char* unconfirmed;  // what the datasheet could not confirm; null when all of it was
};

inline constexpr size_t kFlashDatasheetCount = 50;
// In the order of the tool's part table, so that a station can name a part by
// its row number too.
extern const FlashDatasheet kFlashDatasheets[kFlashDatasheetCount];

// The description of the part of that name, or null.
const FlashDatasheet* FindFlashDatasheet(const char* part);

}  // namespace j45x::sim
