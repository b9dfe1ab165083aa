/*
 * Keeps the program directory passed at construction and joins file names onto it through
 * std::filesystem.
 */
#include "hw/Utility.h"

#include <filesystem>
#include <utility>

namespace j45x {

CUtility::CUtility(std::string strProgramDir) : m_strProgramDir(std::move(strProgramDir)) {}

// An absolute strName replaces the directory, as path's operator/ does.
std::string CUtility::ProgramPath(const std::string& strName) const {
    return (std::filesystem::path(m_strProgramDir) / strName).string();
}

}  // namespace j45x
