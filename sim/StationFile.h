// Loading a simulated station from its JSON station file (format: sim/README.md).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/JsonFields.h"
#include "platform/Clock.h"
#include "platform/WriteRule.h"
#include "sim/Station.h"

namespace j45x::sim {

struct StationFile {
    std::string path;
    std::string dir;         // folder of the file
    Json doc;
    double timeScale = 1.0;  // simulated milliseconds per wall-clock millisecond
};

// Reads and parses the file. False with a message naming the file on failure.
bool ReadStationFile(const std::string& path, StationFile& out, std::string& error);
// Parses station-file text read from path (named in messages); dir anchors
// relative names. The reader's steps after the file is read.
bool ParseStationText(const std::string& text, const std::string& path, const std::string& dir, StationFile& out,
                      std::string& error);

// The folder where the station keeps device state between runs (the
// "state_folder" field anchored at the station file's folder); empty when the
// station keeps none. Its ".station.lock" is the station's lock.
std::string StationStateFolder(const StationFile& file);
// The statistics file the station writes at unload; empty when none.
std::string StationStatisticsFile(const StationFile& file);
// The files the station is made of besides its state folder: the station
// file, its statistics file and the initial images of its flashes.
std::vector<std::string> StationOwnFiles(const StationFile& file);
// The initial images its flashes name.
std::vector<std::string> StationImages(const StationFile& file);

// Builds the whole station or nothing: null with a message naming the file and
// the field when any field is missing or malformed.
// programFiles: the program's own files (its tool configuration), which no
// statistics or state file may be.
std::unique_ptr<SimStation> BuildStation(const StationFile& file, IClock& clock, std::string& error,
                                         const platform::ProtectedFiles& programFiles = {});

// Builds a station from JSON text (tests); dir anchors relative names.
std::unique_ptr<SimStation> BuildStationFromText(const std::string& text, const std::string& dir, IClock& clock,
                                                 std::string& error);

}  // namespace j45x::sim
