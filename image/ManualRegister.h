// Manual register entry: the address and value edits of "Manual Setting" and
// the "Read Reg" read of the first controller.
#pragma once

#include <cstdint>
#include <string>

namespace j45x {

class RegisterAccess;
class CUtility;

// What an address or value edit holds after its filter, and the number the
// member takes from it.
struct HexEdit {
    std::string strText;  // only 0-9 and A-F, in the order typed
    uint16_t wValue = 0;  // low 16 bits of the text as hexadecimal; empty: 0
};

// An edit's text is read up to this many characters (the settings dialog's
// hexadecimal edits read 126).
inline constexpr size_t kEditReadMax = 127;

// The filter of both edits: of the first nReadMax characters, keeps the
// hexadecimal digits in upper case.
HexEdit FilterHexEdit(const std::string& strTyped, size_t nReadMax = kEditReadMax);

// The edit handlers: filter the text, set the member, return the text the
// edit shows.
std::string OnUserRegAddrEdited(CUtility& util, const std::string& strTyped);
std::string OnUserRegValueEdited(CUtility& util, const std::string& strTyped);

// "Read Reg": reads 2 bytes at m_wUserRegAddr from the first controller into
// its wUserReg and returns the value as "%04x" for the value edit (whose
// handler then sets m_wUserRegValue). A failed read gives 0. With no
// controller present nothing is read: the first record names no device, so
// the answer is "0000".
std::string ReadUserRegister(RegisterAccess& registers, CUtility& util);

}  // namespace j45x
