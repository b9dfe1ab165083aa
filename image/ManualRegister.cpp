#include "image/ManualRegister.h"

#include <cstdio>

#include "base/Log.h"
#include "hw/RegisterAccess.h"
#include "hw/Utility.h"
#include "image/ImageTable.h"

namespace j45x {

namespace {

char cHexDigitUpper(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) return c;
    if (c >= 'a' && c <= 'f') return static_cast<char>(c - 'a' + 'A');
    return '\0';
}

}  // namespace

HexEdit FilterHexEdit(const std::string& strTyped, size_t nReadMax) {
    HexEdit edit;
    for (char c : strTyped.substr(0, nReadMax))
        if (char d = cHexDigitUpper(c)) edit.strText += d;
    edit.wValue = static_cast<uint16_t>(iHexStrToInt(edit.strText));
    return edit;
}

std::string strOnUserRegAddrEdited(CUtility& util, const std::string& strTyped) {
    HexEdit edit = FilterHexEdit(strTyped);
    util.m_wUserRegAddr = edit.wValue;
    return edit.strText;
}

std::string strOnUserRegValueEdited(CUtility& util, const std::string& strTyped) {
    HexEdit edit = FilterHexEdit(strTyped);
    util.m_wUserRegValue = edit.wValue;
    return edit.strText;
}

std::string strReadUserRegister(RegisterAccess& registers, CUtility& util) {
    ControllerInfo& first = util.m_aController[0];
    uint8_t bytes[2] = {};
    if (util.m_ucControllerCount != 0) {
        registers.ReadRegister(first, util.m_wUserRegAddr, bytes, 2);
    } else {
        vTraceMessage("\r\n%s:%d:^ No controller: register %04x not read\r\n",
                      "CZELJ45FWUpdateDlg::OnBnClickedButtonReadReg", 12, util.m_wUserRegAddr);
    }
    first.wUserReg = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    char text[8];
    std::snprintf(text, sizeof text, "%04x", first.wUserReg);
    return text;
}

}  // namespace j45x
