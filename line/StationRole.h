// A station's database role: j45x-line add-station.
#pragma once

#include <string>

namespace j45x::line {

struct StationRole {
    std::string name;
    std::string passwordFile;  // written: "*:*:*:NAME:PASSWORD", mode 0600
    std::string outcome;       // "created", or "updated" (a new password)
};

// Makes the role (or gives an existing station role a new random password)
// and writes the password file, which must not exist yet. The password goes
// to the server as a SCRAM verifier only. Throws std::runtime_error.
StationRole AddStation(const std::string& adminConninfo, const std::string& name, const std::string& passwordFile);

// What the station's tool configuration needs, as JSON members.
std::string StationConfigText(const std::string& adminConninfo, const StationRole& role);

}  // namespace j45x::line
