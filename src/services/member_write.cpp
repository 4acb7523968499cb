#include "services/member_write.h"

#include <cstring>
#include <unistd.h>

#include "base/shown_name.h"
#include "codecs/methods.h"

namespace kiv {

namespace {

off_t tell_or_fail(RunContext& run, std::FILE* fp, const char* name) {
    const off_t pos = ::ftello(fp);
    if (pos < 0) run.fatal_error(name);
    return pos;
}

void seek_or_fail(RunContext& run, std::FILE* fp, off_t pos, const char* name) {
    if (::fseeko(fp, pos, SEEK_SET) != 0) run.fatal_error(name);
}

}  // namespace

// Writes one new member: header, data (compressed, or stored when that does not pay), header
// again with the final tag, sizes and CRC.  `st` is the status the header was built from; the
// member holds what was read, and a file that changed meanwhile is told by the result.
NewMember write_new_member(RunContext& run, const MemberForm& form, MemberEncoder& encoder, std::FILE* fp,
                           std::FILE* newfp, const char* newname, MemberHeader& header, const char* path,
                           const struct stat& st, EncodeJob* job, bool quiet) {
    run.reading_name = path;
    run.writing_name = newname;
    if (job && job->whole) {
        // Built by its worker: the line as the encoder printed it, then the member as it stays,
        // written before the next line: a write that fails then ends the run after this
        // member's line, as it does on one thread (whose stream writes the member at its end).
        job->replay(run, nullptr, stdout);
        if (std::fwrite(job->member.data(), 1, job->member.size(), newfp) != job->member.size() ||
            std::fflush(newfp) != 0)
            run.write_error();
        job->member = std::string();
        return job->changed ? NewMember::changed : NewMember::whole;
    }
    // A directory or link of the UNIX form is its header alone; the generic form has none.
    const bool header_only = !form.has_data(st);
    if (!fp && !job && !header_only) return NewMember::whole;

    const off_t header_pos = tell_or_fail(run, newfp, newname);
    form.write_header(run, newfp, header);
    if (is_symlink_mode(header.unix_mode) && !quiet) {
        const LinkName link = split_link_name(header.member_name);
        const bool escape = is_terminal_stream(stdout);
        std::printf("%s -> %s\t- Symbolic Link\n", shown_name(link.name.data(), link.name.size(), escape).c_str(),
                    shown_name(link.target.data(), link.target.size(), escape).c_str());
    }
    // Written now, so that every member starts on an empty stream buffer: where a write that
    // fails stops the run then depends on the member alone, on every thread count.
    if (header_only) {
        if (std::fflush(newfp) != 0) run.write_error();
        return NewMember::whole;
    }
    if (header.original_size == 0) return changed_while_read(fp, st, 0) ? NewMember::changed : NewMember::whole;

    // A file compressed ahead was read through a stream of its worker's: this one is still at its start.
    const off_t read_pos = job ? 0 : tell_or_fail(run, fp, path);
    const off_t data_pos = tell_or_fail(run, newfp, newname);
    std::int64_t original = 0, packed = 0;
    if (job) {
        // What the encoder would have written and printed here, in the same order.
        job->replay(run, newfp, stdout);
        header.data_crc = job->crc;
        original = job->original;
        packed = job->packed;
        std::memcpy(header.method_tag, job->method_tag, 5);
    } else {
        header.data_crc = encoder.encode_kvzuf(fp, newfp, header.original_size, &original, &packed,
                                                header.member_name, header.method_tag);
    }
    off_t end_pos;
    bool changed;
    if (packed < original) {
        end_pos = tell_or_fail(run, newfp, newname);
        // Taken before the header is written again, so that nothing else has touched the file.
        changed = job ? job->changed : changed_while_read(fp, st, encoder.bytes_read());
    } else {
        seek_or_fail(run, fp, read_pos, path);
        seek_or_fail(run, newfp, data_pos, newname);
        header.data_crc = encoder.encode_stored_crc(fp, newfp, header.original_size, &original, &packed);
        if (std::fflush(newfp) != 0) run.fatal_error(newname);
        end_pos = tell_or_fail(run, newfp, newname);
        // No byte of the failed attempt may stay behind the stored copy.
        if (::ftruncate(fileno(newfp), end_pos) != 0) run.fatal_error(newname);
        std::memcpy(header.method_tag, methods[KV0].tag, 5);
        changed = changed_while_read(fp, st, encoder.bytes_read());
    }
    if (original >= MEMBER_SIZE_LIMIT || packed >= MEMBER_SIZE_LIMIT) {
        // Text conversion made it too large: the member is the archive's last bytes, so cut it off.
        if (std::fflush(newfp) != 0 || ::ftruncate(fileno(newfp), header_pos) != 0)
            run.fatal_error(newname);
        seek_or_fail(run, newfp, header_pos, newname);
        return NewMember::too_large;
    }
    header.original_size = original;
    header.packed_size = packed;
    seek_or_fail(run, newfp, header_pos, newname);
    form.write_header(run, newfp, header);
    seek_or_fail(run, newfp, end_pos, newname);
    return changed ? NewMember::changed : NewMember::whole;
}

}  // namespace kiv
