// The J45x cards discovery found on the bus but left out of the table (no
// flash identified behind it, or the table already full): the one rule both
// programs keep. A run over every card writes nothing to such a card, gives
// it a failed record line of its own and fails; the other cards run as usual.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hw/AccessLib.h"
#include "hw/Discovery.h"
#include "platform/WriteRule.h"
#include "run/RunRecord.h"
#include "run/Serials.h"
#include "settings/ToolConfig.h"

namespace j45x {

// The step a left-out card fails at.
inline constexpr char kLeftOutStep[] = "identify";

// The code a left-out card fails with: no flash identified is the code of a
// controller whose flash no identification answers (-3); a card beyond the
// fourth was never reached (-1).
int32_t LeftOutCode(LeftOutReason reason);

// The record line of a left-out card: failed, its location and IDs, its slot
// and the serial given for it (or none), the one step "identify" with the
// code. No controller number: the card has none.
ControllerRunRecord LeftOutRecord(IAccessLib& lib, const LeftOutCard& card, const ToolConfig& config,
                                  const RunIdentity& identity, const std::string& mode,
                                  const LeftOutSerials& serials);

// What recording the left-out cards came to.
struct LeftOutOutcome {
    int32_t code = 0;       // the first left-out card's code; 0: none was left out
    bool bRecorded = true;  // every line was appended
    std::string why;        // why a line could not be appended
};

// Appends a line for every left-out card to the run record at path.
LeftOutOutcome RecordCardsLeftOut(IAccessLib& lib, const std::vector<LeftOutCard>& cards, const ToolConfig& config,
                                  const RunIdentity& identity, const std::string& mode, const LeftOutSerials& serials,
                                  const std::string& path, const platform::ProtectedFiles& protect);

}  // namespace j45x
