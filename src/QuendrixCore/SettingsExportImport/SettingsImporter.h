#pragma once
// Reads the settings file back and merges it into the configuration already
// present. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendrixCore/Profiles/ProfileStore.h"
#include "QuendrixCore/SettingsExportImport/SettingsBundle.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix::SettingsImporter {

// Larger files are refused as malformed before they are parsed: a real
// export of even hundreds of profiles is a few hundred kilobytes.
inline constexpr std::size_t kMaxFileBytes = ProfileStore::kMaxFileBytes;

// Zero bytes: empty. A schema version above the supported one is reported
// before anything else is checked. A missing key at any depth:
// missingRequiredField with its name. Every other fault: malformedJSON, among
// them bytes that are not exactly one JSON document, nesting deeper than
// kMaxJsonNesting, a schema version below 1 and a date the system clock
// cannot hold. The detail of malformedJSON stays short whatever the input.
Expected<SettingsBundle, SettingsImportError> decode(std::string_view bytes);

// Appends the file's profiles to the existing ones, each name trimmed of
// white space and newlines. A name already taken (compared by
// Profile::nameKey, as the store compares), also by a profile imported just
// before, becomes "<name> (imported)", then "<name> (imported) 2", ...; the
// plan lists every name that changed. An identifier already taken gets a
// fresh one; every imported profile's shortcut names are derived from its
// final identifier, never taken from the file. The file's top-level
// dictionary entries join `existingDictionary` unless their pattern
// (lower-cased) is already there. Never fails; linear in the number of
// profiles.
SettingsImportResult merge(const SettingsBundle& bundle, const std::vector<Profile>& existingProfiles,
                           const std::vector<DictionaryEntry>& existingDictionary,
                           std::optional<Uuid> existingActiveProfileID);

}  // namespace quendrix::SettingsImporter
