// Temporary and backup names, copying members unchanged, the archive tail, and questions.
#pragma once

#include <cstdio>

#include "driver/diagnostics.h"
#include "format/header.h"

namespace kiv {

void build_temporary_name();
bool build_backup_name(char (&buffer)[NAME_BUFFER], const char* archive);
// Copies the member whose header starts at the old stream's position.
void copy_old_one(std::FILE* oldfp, std::FILE* newfp, const MemberHeader& header);
void write_archive_tail(std::FILE* fp);
// Asks until a reply begins with one of `selective`; returns its index.  At the end of standard
// input: the index of "\n" when it is accepted, else -1.
int inquire(const char* msg, const char* name, const char* selective);

}  // namespace kiv
