// The one rule for the name of a station (station_id) and of a line, the
// same the line database applies to a station's login role
// (line/migrations/002_station_roles.sql, j45x_add_station): a letter or a
// digit, then letters, digits, "_", "." and "-", at most 63 characters (the
// server's longest role name), and not beginning with "pg_" or "j45x_" in
// any case (names the server and the schema keep for themselves).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace j45x {

inline constexpr size_t kStationNameMax = 63;

// Why the text is not such a name, or empty when it is. A long or strange
// name is quoted by its first 40 characters.
std::string StationNameRefusal(std::string_view name);

}  // namespace j45x
