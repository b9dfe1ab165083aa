// A libpq connection string read the way libpq reads it, without libpq (the
// station core has no database client): enough to see whether it holds a
// password, which the station programs refuse as the line program does.
#pragma once

#include <optional>
#include <string>

namespace j45x {

// True when the string sets a non-empty password ("password=..." among its
// "key=value" settings; in a postgresql:// URI a password after the user
// or a password= parameter); nullopt when it does not parse.
std::optional<bool> ConninfoHoldsPassword(const std::string& conninfo);

}  // namespace j45x
