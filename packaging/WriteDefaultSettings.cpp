// Writes the default settings file as the tool writes it: a clear record
// (every option off, every text empty) through the tool's own writer, so the
// file a station gets is exactly what the dialog's Save ini would produce.
// Used at build time for the package.
#include <iostream>

#include "hw/Utility.h"
#include "base/MessageSink.h"
#include "settings/Ini.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " FILE\n";
        return 2;
    }
    j45x::CUtility util(".");
    j45x::CollectingMessageSink messages;
    const j45x::CIni record;  // a fresh record is clear
    const bool ok = record.bWriteIniFile(argv[1], util, messages);
    for (const std::string& text : messages.m_messages) std::cerr << text << "\n";
    return ok ? 0 : 1;
}
