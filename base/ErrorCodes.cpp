/*
 * Maps status codes to texts through one table, searched by both public functions, which differ
 * only in the column they return.
 */
#include "base/ErrorCodes.h"

namespace j45x {

namespace {
struct ErrorText {
    int32_t iCode;
    const char* pszText;      // the code's fixed text (records, reports); null: none
    const char* pszOperator;  // the operator's words: the fixed texts are terse
};

// ERR_SUCCESS has no row, so 0 also reads "Unknown error". A row may leave pszText null but not
// pszOperator, which is returned unchecked.
constexpr ErrorText kErrorTexts[] = {
    {ERR_IO, "IO error", "Controller did not respond as expected (I/O error)"},
    {ERR_FW_VERSION_UNMATCH, "FW Version Unmatch", "Firmware version does not match"},
    {ERR_DATA_NOT_MATCH, "Data not match", "No flash part identified"},
    {ERR_ENTITY_NOT_FOUND, "Entity not found", "Controller not found"},
    {ERR_FILE_NOT_FOUND, "File not found", "Image file not found"},
    {ERR_COMPARE, nullptr, "Flash content differs from the image"},
    {ERR_NO_MEMORY, "Insufficient memory", "Not enough memory for the image"},
    {ERR_TIMEOUT, "Operation timed out", "A wait on the controller timed out"},
    {ERR_INVALID_PARAMETER, "Invalid parameter", "Invalid parameter"},
};

constexpr char kUnknownError[] = "Unknown error";

// The result points into the constant table and stays valid for the whole run; null means no row.
const ErrorText* Find(int32_t iCode) {
    for (const ErrorText& e : kErrorTexts)
        if (e.iCode == iCode) return &e;
    return nullptr;
}
}  // namespace

// For -6 the row exists but its fixed text is null, so this gives "Unknown error" where
// OperatorErrorText gives "Flash content differs from the image".
const char* strErrorText(int32_t iCode) {
    const ErrorText* e = Find(iCode);
    return e != nullptr && e->pszText != nullptr ? e->pszText : kUnknownError;
}

const char* OperatorErrorText(int32_t iCode) {
    const ErrorText* e = Find(iCode);
    return e != nullptr ? e->pszOperator : kUnknownError;
}

}  // namespace j45x
