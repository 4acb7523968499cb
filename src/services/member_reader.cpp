#include "services/member_reader.h"

#include <cerrno>
#include <sys/stat.h>

#include "services/archive.h"

namespace kiv {

MemberReader::MemberReader(RunContext& run, std::FILE* fp, const char* archive_name)
    : run_(run), fp_(fp), name_(archive_name), previous_name_(run.reading_name), from_pipe_(fp == stdin) {
    name_archive();
    // A regular file's size tells a member cut short without reading its data.
    struct stat st;
    if (::fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode)) {
        size_ = static_cast<std::int64_t>(st.st_size);
        // A stdio stream learns its file offset from a seek and keeps it from then on; until
        // then every position() asks the kernel, which is a system call a member.
        if (const off_t at = ::ftello(fp); at < 0 || ::fseeko(fp, at, SEEK_SET) != 0) run_.read_failed(name_);
    }
    self_extracting_ = archive_is_msdos_sfx1(archive_name);
    if (self_extracting_) skip_msdos_sfx1_code(run_, fp, archive_name);
}

MemberReader::~MemberReader() { run_.reading_name = previous_name_; }

void MemberReader::report_not_an_archive() const {
    errno = 0;
    run_.error("Not an archive:", name_);
}

bool MemberReader::skip_rest_whole() {
    const std::int64_t count = take_rest();
    if (from_pipe_ || skips_by_reading(count)) return read_past(count);
    if (count == 0) return true;
    const off_t at = ::ftello(fp_);
    if (at < 0 || ::fseeko(fp_, static_cast<off_t>(count), SEEK_CUR) != 0) run_.read_failed(name_);
    return size_ < 0 || at + count <= size_;
}

// What a decoder read beyond the data cannot be given back to a pipe: the next header starts
// where the stream stands.
bool MemberReader::read_past(std::int64_t count) {
    if (kiv::read_past(fp_, count)) return true;
    if (std::ferror(fp_)) run_.read_failed(name_);
    return false;
}

}  // namespace kiv
