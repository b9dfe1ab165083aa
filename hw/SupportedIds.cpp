/*
 * Hands out the built-in ID table as a vector the caller owns.
 */
#include "hw/SupportedIds.h"

namespace j45x {

std::vector<SupportedId> ShippedSupportedIds() {
    return std::vector<SupportedId>(std::begin(kShippedSupportedIds), std::end(kShippedSupportedIds));
}

}  // namespace j45x
