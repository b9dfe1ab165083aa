#include <sodium.h>

#include <cctype>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/WriteRule.h"
#include "settings/ToolConfig.h"

namespace j45x {

namespace {

// The upper-cased copy lives in a buffer that is wiped before it is freed.
class UpperCopy {
public:
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // The length stays the same, so the text is changed in place.
    explicit UpperCopy(const std::string& text) : m_text(text) {
        for (char& c : m_text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ~UpperCopy() { sodium_memzero(m_text.data(), m_text.size()); }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

}  // namespace

std::string HashUnlockPassword(const std::string& strPassword) {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure and repeated calls are fine.
    if (sodium_init() < 0) return {};
    UpperCopy upper(strPassword);
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, upper.Text().data(), upper.Text().size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return {};
    return hash;
}

bool VerifyUnlockPassword(const std::string& strHash, const std::string& strPassword) {
    // STRBYTES counts the terminating null, so a string of that length or longer cannot be one of
    // these hashes.
    if (strHash.empty() || strHash.size() >= crypto_pwhash_STRBYTES || sodium_init() < 0) return false;
    UpperCopy upper(strPassword);
    return crypto_pwhash_str_verify(strHash.c_str(), upper.Text().data(), upper.Text().size()) == 0;
}

bool StoreUnlockPasswordHash(const std::string& strPath, const std::string& strHash,
                             const platform::ProtectedFiles& protect, std::string& strError) {
    // Judged before it is read: the file read is the file replaced.
    const platform::WriteDecision d =
        platform::DecideWrite(strPath, protect, platform::WriteOrigin::kProgram, platform::kKnownToolConfig);
    if (!d.Allowed()) {
        strError = strPath + ": will not be written: " + d.why + "; left unchanged";
        return false;
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();  // keeps the fields in their order
    std::string text;
    const platform::FileReadResult read = platform::ReadWholeFile(d.target, kToolConfigLimit, text);
    const bool bAbsent = read.status == platform::ReadStatus::CannotOpen && read.errorNumber == ENOENT;
    if (!read.Ok() && !bAbsent) {
        strError = platform::DescribeRead(strPath, read, kToolConfigLimit) + "; left unchanged";
        return false;
    }
    if (read.Ok()) {
        doc = nlohmann::ordered_json::parse(text, nullptr, false);
        if (!doc.is_object()) {
            strError = strPath + ": not a JSON object; left unchanged";
            return false;
        }
    }
    doc["unlock_password_hash"] = strHash;
    if (!platform::WriteFileAtomically(d.target, doc.dump(2) + "\n")) {
        strError = strPath + ": cannot be written";
        return false;
    }
    return true;
}

}  // namespace j45x
