// The manifest of a release: its text as signed, its reading, the names it
// may give its files and the order of its versions.
#include "image/Release.h"

#include <algorithm>
#include <exception>

#include "base/JsonFields.h"
#include "image/ImageChecksum.h"

namespace j45x {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Upper-case digits are refused, so one checksum has one spelling and can be compared as plain
// text.
bool IsSha256Hex(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Names and versions become folder names when a release is installed.
bool IsSafeLabel(const std::string& text) {
    // The set has no slash or backslash, and refusing a leading dot rules out "." and ".." as
    // folder names. "1.2-rc1" passes; "../x" and "-x" do not.
    return !text.empty() && text.size() <= 64 && text.front() != '.' && text.front() != '-' &&
           text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+-") ==
               std::string::npos;
}

// The default is the empty text, so a missing entry and an empty one are refused alike. The
// readers below build on this one and throw; ParseManifest turns the exception into its error
// text.
std::string ReqText(const Json& obj, const char* key, const std::string& where) {
    std::string text = OptString(obj, key, "", where);
    if (text.empty()) throw JsonFieldError(FieldPath(where, key), "expected a text");
    return text;
}

std::string ReqSha(const Json& obj, const char* key, const std::string& where) {
    std::string text = ReqText(obj, key, where);
    if (!IsSha256Hex(text)) throw JsonFieldError(FieldPath(where, key), "expected 64 lower-case hexadecimal digits");
    return text;
}

std::string ReqFileName(const Json& obj, const char* key, const std::string& where) {
    std::string text = ReqText(obj, key, where);
    if (!IsPlainReleaseFileName(text)) throw JsonFieldError(FieldPath(where, key), "expected a plain file name");
    return text;
}

const Json& ReqObject(const Json& obj, const char* key) {
    const Json* inner = OptObject(obj, key, "");
    if (inner == nullptr) throw JsonFieldError(key, "expected an object");
    return *inner;
}

}  // namespace

std::string ComposeManifest(const ReleaseManifest& m) {
    // An ordered JSON value keeps the entries as listed here. The signature is made over the
    // resulting bytes, so changing the order, the indent or the final line feed changes what is
    // signed.
    OrderedJson j = {{"format", kManifestFormat},
                     {"name", m.name},
                     {"version", m.version},
                     {"created", m.created},
                     {"signer_key_id", m.signerKeyId},
                     {"base", {{"file", m.baseFile}, {"size", m.baseSize}, {"sha256", m.baseSha256}}},
                     {"settings", {{"file", m.settingsFile}, {"sha256", m.settingsSha256}}},
                     {"configured_image_sha256", nullptr},
                     {"notes", m.notes}};
    // The entry already stands in the list as null, so setting it keeps its place before the
    // notes.
    if (!m.configuredImageSha256.empty()) j["configured_image_sha256"] = m.configuredImageSha256;
    // Text that is not valid UTF-8, in the notes for instance, gets replacement characters; the
    // default handler would throw instead. Other non-ASCII characters are written as they are, not
    // as escapes.
    return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

// Everything is read into a local manifest and copied to out at the very end, so a refused text
// leaves out as the caller had it.
bool ParseManifest(const std::string& text, ReleaseManifest& out, std::string& error) {
    try {
        const Json doc = ParseStrictJson(text);
        // A format entry that is not a text makes value() throw, which ends in the handler below
        // like any other bad field.
        if (!doc.is_object() || doc.value("format", "") != kManifestFormat) {
            error = std::string(kManifestName) + ": not a release manifest (format " + kManifestFormat + ")";
            return false;
        }
        ReleaseManifest m;
        m.name = ReqText(doc, "name", "");
        m.version = ReqText(doc, "version", "");
        if (!IsSafeLabel(m.name) || !IsSafeLabel(m.version)) {
            error = std::string(kManifestName) + ": name and version must be letters, digits and . _ + - (at most 64)";
            return false;
        }
        m.created = OptString(doc, "created", "", "");
        m.signerKeyId = ReqText(doc, "signer_key_id", "");
        const Json& base = ReqObject(doc, "base");
        m.baseFile = ReqFileName(base, "file", "base");
        m.baseSize = ReqU32(base, "size", "base");
        m.baseSha256 = ReqSha(base, "sha256", "base");
        const Json& settings = ReqObject(doc, "settings");
        m.settingsFile = ReqFileName(settings, "file", "settings");
        m.settingsSha256 = ReqSha(settings, "sha256", "settings");
        // Both names are looked up in the same folder, so equal names would make one file serve as
        // base and settings. The comparison is exact, with case.
        if (m.baseFile == m.settingsFile) {
            error = std::string(kManifestName) + ": the base and settings files share a name";
            return false;
        }
        m.configuredImageSha256 = OptString(doc, "configured_image_sha256", "", "");
        // Empty is a valid state here: the release does not fix the configured image. Only a value
        // that is present has to be a checksum.
        if (!m.configuredImageSha256.empty() && !IsSha256Hex(m.configuredImageSha256))
            throw JsonFieldError("configured_image_sha256", "expected 64 lower-case hexadecimal digits or null");
        m.notes = OptString(doc, "notes", "", "");
        out = m;
        return true;
    } catch (const std::exception& e) {
        // The strict parser and the field readers (base/JsonFields.h) throw;
        // the refusal stays here.
        error = std::string(kManifestName) + ": " + e.what();
        return false;
    }
}

namespace {

// Empty parts are kept, so there is at least one part: "1.2" gives "1" and "2", "1." gives "1" and
// an empty part, and an empty version gives one empty part.
std::vector<std::string> VersionParts(const std::string& version) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t dot; (dot = version.find('.', at)) != std::string::npos; at = dot + 1)
        parts.push_back(version.substr(at, dot - at));
    parts.push_back(version.substr(at));
    return parts;
}

// One part: its leading digits as a number (without leading zeros, longer
// is larger), then the rest as text.
int ComparePart(const std::string& a, const std::string& b) {
    // Splits "2rc1" into "2" and "rc1"; a part without leading digits, such as "rc1", has an empty
    // number.
    auto digits = [](const std::string& p) {
        const size_t end = p.find_first_not_of("0123456789");
        std::string number = p.substr(0, end);
        // For zeros alone the search finds nothing and the minimum cuts the count to the whole
        // length, so "0" and "00" both become the empty number and compare equal.
        number.erase(0, std::min(number.find_first_not_of('0'), number.size()));
        return std::make_pair(number, end == std::string::npos ? std::string() : p.substr(end));
    };
    const auto [na, ra] = digits(a);
    const auto [nb, rb] = digits(b);
    // Numbers stay text, so a long run of digits cannot overflow. Without leading zeros the longer
    // one is larger: "10" beats "9" by length, and only equal lengths, as "12" and "15", are
    // compared digit by digit.
    if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
    if (int c = na.compare(nb); c != 0) return c < 0 ? -1 : 1;
    // An empty rest sorts first, so "2" comes before "2rc1".
    if (int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
    return 0;
}

}  // namespace

int CompareReleaseVersions(const std::string& a, const std::string& b) {
    const std::vector<std::string> pa = VersionParts(a), pb = VersionParts(b);
    for (size_t i = 0; i < pa.size() && i < pb.size(); ++i)
        if (int c = ComparePart(pa[i], pb[i]); c != 0) return c;
    // Reached only when the shared parts are equal. A further part counts even when it is zero:
    // "1.2.0" comes after "1.2".
    return pa.size() == pb.size() ? 0 : pa.size() < pb.size() ? -1 : 1;
}

// The name is joined to the release folder, so separators of either kind and a leading dot, which
// covers "..", are refused. A zero character can arrive through a JSON escape and would end the
// path early in a C call.
bool IsPlainReleaseFileName(const std::string& name) {
    return !name.empty() && name.size() <= 128 && name.front() != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos && name != kManifestName &&
           name != kSignatureName;
}

}  // namespace j45x
