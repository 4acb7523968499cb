// Temporary and backup names, copying members unchanged, and the archive tail.
#pragma once

#include <cstdio>

#include "base/diagnostics.h"
#include "format/header.h"

namespace kiv {

void build_temporary_name();
bool build_backup_name(char (&buffer)[NAME_BUFFER], const char* archive);
// Copies the member whose header starts at the old stream's position.
void copy_old_one(std::FILE* oldfp, std::FILE* newfp, const MemberHeader& header);
void write_archive_tail(std::FILE* fp);

}  // namespace kiv
