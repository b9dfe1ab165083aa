/*
 * Gives each card that a run left out a failed line of its own in the run record, and sums up the
 * appends in one outcome for the caller.
 */
#include "run/LeftOutCards.h"

#include "base/ErrorCodes.h"
#include "platform/Host.h"

namespace j45x {

int32_t LeftOutCode(LeftOutReason reason) { return reason == LeftOutReason::NoFlash ? ERR_DATA_NOT_MATCH : ERR_IO; }

ControllerRunRecord LeftOutRecord(IAccessLib& lib, const LeftOutCard& card, const ToolConfig& config,
                                  const RunIdentity& identity, const std::string& mode,
                                  const LeftOutSerials& serials) {
    ControllerInfo rec;
    rec.ucBus = card.bus;
    rec.ucDevice = card.device;
    rec.ucFunction = card.function;
    ControllerRunRecord r;
    DescribeController(lib, rec, NoFlashPart(), r);
    // The fields from here on are set after DescribeController, so they hold whatever that call
    // filled in. The code must be set before the steps, which copy it.
    r.controller.reset();
    r.identity = identity;
    r.slot = SlotOf(config, card.bus, card.device, card.function);
    r.serial = LeftOutSerialAt(serials, LocationText(card.bus, card.device, card.function));
    r.started = r.ended = platform::UtcNowIso8601();
    r.mode = mode;
    r.code = LeftOutCode(card.reason);
    r.steps = {{kLeftOutStep, 0, r.code}};
    r.pass = false;
    return r;
}

LeftOutOutcome RecordCardsLeftOut(IAccessLib& lib, const std::vector<LeftOutCard>& cards, const ToolConfig& config,
                                  const RunIdentity& identity, const std::string& mode, const LeftOutSerials& serials,
                                  const std::string& path, const platform::ProtectedFiles& protect) {
    LeftOutOutcome out;
    for (const LeftOutCard& card : cards) {
        const ControllerRunRecord r = LeftOutRecord(lib, card, config, identity, mode, serials);
        // The first card's code stands for the whole list; later cards do not replace it.
        if (out.code == 0) out.code = r.code;
        std::string why;
        // The append comes first in the condition, so each card's line is tried even after an
        // earlier one failed. Only the first failure's reason is kept.
        if (!AppendRecordLine(path, ToJsonLine(r), protect, &why) && out.bRecorded) {
            out.bRecorded = false;
            out.why = why;
        }
    }
    return out;
}

}  // namespace j45x
