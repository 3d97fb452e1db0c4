/*
 * Keeps timed copies of a file before it is overwritten. backup_before_save returns at once when
 * the interval is not positive or the file is not a regular file, creates ".backups", and lets
 * recent_backup_exists walk the numbered names. Only when no copy is younger than the interval
 * does it read the file and write it to the first free name atomically.
 */
#include "core/file_backup.h"

#include <chrono>

#include "core/json_file.h"
#include "core/logger.h"

namespace fs = std::filesystem;

namespace vantrel {

namespace {

// Whether a backup younger than the interval exists; otherwise the first free name.
bool recent_backup_exists(const fs::path& backup_dir, const std::string& file_name, const std::string& extension,
                          double hours, fs::path& free_name) {
  const auto now = fs::file_time_type::clock::now();
  const auto interval = std::chrono::duration<double>(hours * 3600.0);
  // Names are tried in order up to the first missing one; with NAME.backup.EXT and
  // NAME.backup.1.EXT present and old, the result is NAME.backup.2.EXT. Any copy modified within
  // the interval ends the scan with true.
  for (long n = 0;; ++n) {
    fs::path candidate = backup_dir / (n == 0 ? file_name + ".backup" + extension
                                              : file_name + ".backup." + std::to_string(n) + extension);
    std::error_code ec;
    if (!fs::exists(candidate, ec)) {
      free_name = candidate;
      return false;
    }
    auto modified = fs::last_write_time(candidate, ec);
    // A copy whose modification time cannot be read is treated as old and the scan moves on.
    if (!ec && now - modified < interval) return true;
  }
}

}  // namespace

void backup_before_save(const fs::path& file, double hours, const std::string& extension, const std::string& kind) {
  std::error_code ec;
  if (hours <= 0 || !fs::is_regular_file(file, ec)) return;
  fs::path backup_dir = file.parent_path() / ".backups";
  fs::create_directories(backup_dir, ec);
  if (ec) {
    QLOG_ERROR("Cannot create backup folder {}: {}", backup_dir.string(), ec.message());
    return;
  }
  fs::path target;
  if (recent_backup_exists(backup_dir, file.filename().string(), extension, hours, target)) return;
  auto content = read_text_file(file);
  std::string err;
  if (!content || !write_file_atomic(target, *content, &err)) {
    QLOG_ERROR("Cannot copy {} file {} to backup {}: {}", kind, file.string(), target.string(),
               content ? err : "cannot read the file");
    return;
  }
  QLOG_DEBUG("Copied {} file to backup: {}", kind, target.string());
}

}  // namespace vantrel
