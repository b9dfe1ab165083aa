/*
 * Filters what is typed into the two manual register edits, keeps the numbers in CUtility and
 * reads a register of the first controller. ReadUserRegister uses the address that the address
 * handler last stored.
 */
#include "image/ManualRegister.h"

#include <cstdio>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "hw/RegisterAccess.h"
#include "hw/Utility.h"
#include "image/ImageTable.h"

namespace j45x {

namespace {

char HexDigitUpper(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) return c;
    if (c >= 'a' && c <= 'f') return static_cast<char>(c - 'a' + 'A');
    // Zero marks a character to be dropped; the loop in FilterHexEdit relies on it.
    return '\0';
}

}  // namespace

HexEdit FilterHexEdit(const std::string& strTyped, size_t nReadMax) {
    HexEdit edit;
    for (char c : strTyped.substr(0, nReadMax))
        if (char d = HexDigitUpper(c)) edit.strText += d;
    // Only the low 16 bits are kept, while the text keeps all its digits: "12345" stays on show
    // and gives 0x2345.
    edit.wValue = static_cast<uint16_t>(iHexStrToInt(edit.strText));
    return edit;
}

std::string OnUserRegAddrEdited(CUtility& util, const std::string& strTyped) {
    HexEdit edit = FilterHexEdit(strTyped);
    util.m_wUserRegAddr = edit.wValue;
    return edit.strText;
}

std::string OnUserRegValueEdited(CUtility& util, const std::string& strTyped) {
    HexEdit edit = FilterHexEdit(strTyped);
    util.m_wUserRegValue = edit.wValue;
    return edit.strText;
}

std::string ReadUserRegister(RegisterAccess& registers, CUtility& util) {
    ControllerInfo& first = util.m_aController[0];
    // Stays zero when nothing is read, so wUserReg is then overwritten with 0.
    uint8_t bytes[2] = {};
    if (util.m_ucControllerCount != 0) {
        registers.ReadRegister(first, util.m_wUserRegAddr, bytes, 2);
    } else {
        Trace({"CZELJ45FWUpdateDlg::OnBnClickedButtonReadReg", 12}, " No controller: register %04x not read\r\n",
              util.m_wUserRegAddr);
    }
    first.wUserReg = LoadLe16(bytes);
    char text[8];
    std::snprintf(text, sizeof text, "%04x", first.wUserReg);
    return text;
}

}  // namespace j45x
