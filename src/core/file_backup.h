#pragma once

#include <filesystem>
#include <string>

namespace vantrel {

// Copies a file that is about to be replaced into ".backups" beside it, as
// NAME.backup.EXT, then NAME.backup.1.EXT, NAME.backup.2.EXT... (never
// deleted), unless one of those was written less than `hours` ago. `kind`
// names the file in log lines ("transcription", "story").
void backup_before_save(const std::filesystem::path& file, double hours, const std::string& extension,
                        const std::string& kind);

}  // namespace vantrel
