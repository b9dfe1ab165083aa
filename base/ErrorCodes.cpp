/*
 * Looks up the fixed text of a status code in a small constant table.
 */
#include "base/ErrorCodes.h"

namespace j45x {

namespace {
struct ErrorText {
    int32_t iCode;
    const char* pszText;
};

constexpr ErrorText kErrorTexts[] = {
    {ERR_IO, "IO error"},
    {ERR_FW_VERSION_UNMATCH, "FW Version Unmatch"},
    {ERR_DATA_NOT_MATCH, "Data not match"},
    {ERR_ENTITY_NOT_FOUND, "Entity not found"},
    {ERR_FILE_NOT_FOUND, "File not found"},
    {ERR_NO_MEMORY, "Insufficient memory"},
    {ERR_TIMEOUT, "Operation timed out"},
    {ERR_INVALID_PARAMETER, "Invalid parameter"},
};
}  // namespace

// ERR_SUCCESS and ERR_COMPARE have no entry, so they too give "Unknown error". The returned text
// is a literal and must not be freed.
const char* strErrorText(int32_t iCode) {
    for (const ErrorText& e : kErrorTexts) {
        if (e.iCode == iCode) return e.pszText;
    }
    return "Unknown error";
}

}  // namespace j45x
