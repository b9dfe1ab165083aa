// SATA test mode: one port transmits a SATA test pattern at one generation.
//
// Port register block P (0x0C00 port 0, 0x0D00 port 1):
//   P+0xB2 mode register: bits 4-6 generation code, bit 7 set, bits 0-3 the
//          mode kind (6 a framed test pattern, 0xD the loopback pattern)
//   P+0xC5 test pattern register: bits 0-1 the pattern (0 HFTP, 1 MFTP, 2 LFTP)
// The read-back values in the trace are the evidence of what the port holds.
// A register access that fails makes the call fail with its code (after the
// trace), so a port that was never set is not reported as set; a pattern
// register that could not be read is not written from a guessed value. A
// mode or pattern that reads back other than written did not take: -3.
#include <initializer_list>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "ops/Interctl.h"

namespace j45x {

namespace {

constexpr const char* kFn = "CInterctl::SetTestMode";

constexpr uint16_t kPortBase[2] = {0x0C00, 0x0D00};
constexpr uint16_t kModReg = 0xB2;
constexpr uint16_t kTestModeOffset = 0x13;  // from the mode register
constexpr uint8_t kPatternBits = 0x03;

constexpr uint8_t kTypeLbp = 4;

// By pattern kind 1-4 (index kind - 1): the mode kind bits and bit 7 of the
// mode register, ORed with the generation code, and the pattern bits.
struct PatternKind {
    uint8_t ucModeBits;
    uint8_t ucPattern;  // unused for LBP, which does not touch the pattern register
};
constexpr PatternKind kKinds[4] = {
    {0x86, 0},  // HFTP
    {0x86, 1},  // MFTP
    {0x86, 2},  // LFTP
    {0x8D, 0},  // LBP
};

bool IsGenCode(uint8_t ucGenCode) { return ucGenCode == 0x10 || ucGenCode == 0x20 || ucGenCode == 0x40; }

// The first failure of the writes and their read-backs, in the order made;
// a read-back that differs from what was written is ERR_DATA_NOT_MATCH.
int32_t FirstFailure(std::initializer_list<int32_t> codes, bool bTook) {
    for (int32_t rc : codes)
        if (rc != 0) return rc;
    return bTook ? ERR_SUCCESS : ERR_DATA_NOT_MATCH;
}

// rc, with the trace of a register whose read-back is not what was written.
int32_t Checked(int32_t rc, uint16_t wReg, uint8_t ucWritten, uint8_t ucRead) {
    if (rc == ERR_DATA_NOT_MATCH)
        Trace({kFn, 1540}, " Register %04X: wrote %02X, reads back %02X: the mode did not take\r\n", wReg, ucWritten,
              ucRead);
    return rc;
}

}  // namespace

int32_t CInterctl::SetTestMode(const ControllerInfo& record, uint8_t ucPort, uint8_t ucType, uint8_t ucGenCode) {
    if (ucPort > 1) {
        Trace({kFn, 1502}, " Input Port Number Error!!\r\n");
        return ERR_INVALID_PARAMETER;
    }
    if (!IsGenCode(ucGenCode)) {
        Trace({kFn, 1507}, " Input SATA Mode Error!!\r\n");
        return ERR_INVALID_PARAMETER;
    }
    if (ucType < 1 || ucType > 4) {
        Trace({kFn, 1512}, " set TEST mode Error!!\r\n");
        return ERR_IO;
    }
    const PatternKind& kind = kKinds[ucType - 1];
    const uint16_t wModReg = kPortBase[ucPort] + kModReg;
    const uint16_t wTestModeReg = wModReg + kTestModeOffset;
    const uint8_t ucSataMod = kind.ucModeBits | ucGenCode;
    int32_t rc = WriteRegister(record, wModReg, &ucSataMod, 1);
    uint8_t ucModRead = 0;
    if (ucType == kTypeLbp) {
        const int32_t rcRead = ReadRegister(record, wModReg, &ucModRead, 1);
        Trace({kFn, 1539}, " ModRegAddr:%04X , SATAMod:%02X \n", wModReg, ucModRead);
        return Checked(FirstFailure({rc, rcRead}, ucModRead == ucSataMod), wModReg, ucSataMod, ucModRead);
    }
    uint8_t ucTestMode = 0;
    int32_t rcPattern = ReadRegister(record, wTestModeReg, &ucTestMode, 1);
    if (rcPattern == 0) {
        ucTestMode = static_cast<uint8_t>((ucTestMode & ~kPatternBits) | kind.ucPattern);
        rcPattern = WriteRegister(record, wTestModeReg, &ucTestMode, 1);
    }
    uint8_t ucTestModeRead = 0;
    const int32_t rcModRead = ReadRegister(record, wModReg, &ucModRead, 1);
    const int32_t rcTestRead = ReadRegister(record, wTestModeReg, &ucTestModeRead, 1);
    Trace({kFn, 1531}, " ModRegAddr:%04X , SATAMod:%02X , TestModeAddr:%04X , TestModeData:%02X \n", wModReg, ucModRead,
          wTestModeReg, ucTestModeRead);
    if (int32_t bad = Checked(FirstFailure({rc, rcPattern, rcModRead}, ucModRead == ucSataMod), wModReg, ucSataMod,
                              ucModRead))
        return bad;
    // Only the pattern bits are the tool's: the register's other bits are
    // the port's own and may change between the write and the read.
    const bool bPatternTook = (ucTestModeRead & kPatternBits) == (ucTestMode & kPatternBits);
    return Checked(FirstFailure({rcTestRead}, bPatternTook), wTestModeReg, ucTestMode, ucTestModeRead);
}

}  // namespace j45x
