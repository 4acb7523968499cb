// Temporary and backup names, copying members unchanged, and the archive tail.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "base/diagnostics.h"
#include "format/header.h"

namespace kiv {

// The temporary archive's name in temporary_name: in the w= directory when there is one, else /tmp.
void build_temporary_name(const std::optional<std::string>& extract_directory);
bool build_backup_name(char (&buffer)[NAME_BUFFER], const char* archive);
// Copies the member whose header starts at the old stream's position; archive_name names the
// old archive in a read error.
void copy_old_one(std::FILE* oldfp, std::FILE* newfp, const MemberHeader& header, const char* archive_name);
void write_archive_tail(std::FILE* fp);

}  // namespace kiv
