// The Set buttons of the dialog's "Set Mode" group: apply one port's chosen
// generation and pattern to every controller of the table, in table order.
// The dialog and j45xctl wire their controls to SetModeAllControllers.
#pragma once

#include <cstdint>

namespace j45x {

class CInterctl;
class CUtility;
class IMessageSink;

// The generation choice's index to its code: 2 Gen3 (0x40), 1 Gen2 (0x20),
// any other index Gen1 (0x10).
uint8_t SetModeGenCode(int iGenIndex);

// The pattern choice's index (0 HFTP, 1 MFTP, 2 LFTP, 3 LBP) to the pattern
// kind of SetTestMode (index + 1). Out of range gives 0, which it refuses.
uint8_t SetModeType(int iPatternIndex);

// 0 when every controller took the mode; the first failing controller's code
// (later controllers untouched); -4 with the message shown when the table is
// empty.
int32_t SetModeAllControllers(CInterctl& ops, const CUtility& util, uint8_t ucPort, int iGenIndex,
                              int iPatternIndex, IMessageSink& messages);

}  // namespace j45x
