// The add, update, move and create commands: one front-to-back merge of the old archive with the
// names to add, written into a temporary archive that then replaces the old one.
//
// The order of the merge.  Both sides are compared by their stored keys, in the form of the
// run (services/member_form.h): a file that is already archived then compares equal to its own
// member (replacement, the time test of u, "REPLACE").  Because a directory tree's paths do not
// sort like their keys (a/z and b/a in the generic form, which stores base names), every name,
// directories expanded, is gathered first and sorted by its key, so that the new archive grows
// in the form's order whatever the input was.  Two paths with one key cannot both be members:
// the first is kept and the other is reported with both paths.
#include "commands/commands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <poll.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/shown_name.h"
#include "base/settings.h"
#include "base/thread_count.h"
#include "codecs/methods.h"
#include "commands/rebuild.h"
#include "format/header.h"
#include "pipeline/encode_pool.h"
#include "pipeline/member_encode.h"
#include "pipeline/split_encode.h"
#include "services/archive.h"
#include "services/filelist.h"
#include "services/member_form.h"
#include "services/member_write.h"
#include "services/tempfile.h"
#include "stream/indicator.h"

namespace kiv {

namespace {

constexpr std::size_t NO_DIRECTORY = static_cast<std::size_t>(-1);

// The files to add, their paths and stored keys in one block: a tree of thousands of files costs
// a few bytes per file besides its path and key, which the sort then compares without building
// them again.  `starts` holds where each path begins, in merge order once sorted;
// `directories` the directories expanded, in the order met (each before the ones inside it),
// which a dry run names before their first file.
struct Candidates {
    struct Entry {
        std::size_t start;
        std::size_t directory;  // the directory it was found in, or NO_DIRECTORY
        std::size_t key;        // where its stored key begins
    };
    struct Directory {
        std::size_t start;
        std::size_t parent;  // or NO_DIRECTORY
    };
    std::string pool;
    std::vector<Entry> starts;
    std::vector<Directory> directories;
    std::size_t store(const char* path) {
        const std::size_t at = pool.size();
        pool.append(path, std::strlen(path) + 1);
        return at;
    }
    void add(const char* path, const std::string& key, std::size_t directory) {
        const std::size_t at = store(path);
        starts.push_back({at, directory, store(key.c_str())});
    }
    std::size_t add_directory(const char* path, std::size_t parent) {
        directories.push_back({store(path), parent});
        return directories.size() - 1;
    }
    const char* path(std::size_t i) const { return pool.data() + starts[i].start; }
    const char* key(std::size_t i) const { return pool.data() + starts[i].key; }
    const char* directory_path(std::size_t d) const { return pool.data() + directories[d].start; }
};

// The directories being expanded, by device and inode.
using FileIds = std::vector<std::pair<dev_t, ino_t>>;

// A file about to be merged: its status (taken when it was prepared) and header, and, when it
// is being compressed ahead on a worker thread, that job.
struct Prepared {
    bool stat_ok = false;
    int stat_errno = 0;
    const char* refusal = nullptr;  // why the file cannot become a member (an error)
    struct stat st {};
    bool has_header = false;
    MemberHeader header;
    std::shared_ptr<EncodeJob> job;
};

// One run of a, u, m or c: the merge's own state, created by cmd_add and dropped with it.
class AddRun {
public:
    AddRun(RunContext& run, const RunSettings& settings)
        : run_(run),
          settings_(settings),
          archive_{settings.archive_name},
          rebuild_(run, settings, archive_),
          indicator_(run, stdout, settings.quiet, settings.quiet_mode),
          encoder_(run, indicator_, TextOptions{settings.text_mode, settings.euc_mode}, settings.compress_method),
          files_(settings.cmd_filev),
          form_(settings),
          threads_(run_thread_count()) {}

    void run();

private:
    void refuse(const char* subject, const char* path, bool is_error = true);
    void gather(const char* name, const struct stat& st, Candidates& out, FileIds& open_dirs, const OwnFiles& own,
                std::size_t directory);
    bool name_refused(const char* path, const std::string& key);
    Candidates gather_candidates(const std::vector<char*>& names, const std::vector<struct stat>& status);
    void append_it(const char* path, const char* key, File& oldfp, std::FILE* newfp, std::size_t directory,
                   Prepared& prepared);
    Prepared prepare(const Candidates& files, std::size_t i) const;
    Prepared take_prepared(const Candidates& files);
    bool may_split(const Candidates& files) const;
    bool worth_compressing_ahead(const Prepared& p) const;
    void print_directories_before(std::size_t directory);
    void say_not_kept(const char* path, const struct stat& st);
    void note_old_member(const MemberHeader& member) { unix_members_met_ = unix_members_met_ || member.os_id == 'U'; }
    void find_update_files();

    RunContext& run_;
    const RunSettings& settings_;
    OldArchive archive_;
    ArchiveRebuild rebuild_;
    Indicator indicator_;
    MemberEncoder encoder_;
    // The file arguments, cleaned; for an update without names, the archive's files on disk,
    // whose names live in update_list_.
    std::vector<char*> files_;
    FileList plain_list_;
    FileList update_list_;
    // The form of the new members: generic, or the UNIX form (option U).
    const MemberForm form_;
    // New or replacing members written: none, and the old archive is left as it was.
    std::size_t members_added_ = 0;
    // The dry run's "ADD" lines of directories: the candidates, and which lines were printed.
    const Candidates* candidates_ = nullptr;
    std::vector<bool> directory_shown_;
    // Compression ahead of the merge (more than one thread): the files prepared and not yet
    // merged, in merge order, and how many of them are being compressed.
    unsigned threads_;
    std::unique_ptr<EncodePool> pool_;
    std::size_t descriptor_budget_ = 0;  // the workers' (EncodePool::Options::descriptors)
    std::deque<Prepared> ahead_;
    std::size_t next_prepared_ = 0;
    std::size_t jobs_ahead_ = 0;
    std::int64_t job_bytes_ahead_ = 0;  // their weights (job_weight)
    bool filling_ = false;  // preparing files until the limits are reached
    std::unique_ptr<char[]> read_buffer_;  // the stream's of the file the writer reads itself
    // Whether a member was added (or, in a dry run, would be), and whether an old member of the
    // UNIX form was met: the default generic form then says that U would have kept that form.
    bool new_member_added_ = false;
    bool unix_members_met_ = false;
    // Whether an old archive was opened (it gets a backup).
    bool old_archive_exists_ = false;
    // The old archive's modification time: u expects a file newer than it to be added.
    bool old_archive_at_start_ = false;
    std::int64_t old_archive_mtime_ = 0;
};

// A file that is not archived in this run: reported, and never removed by a move.
void AddRun::refuse(const char* subject, const char* path, bool is_error) {
    errno = 0;
    if (is_error)
        run_.error(subject, path);
    else
        run_.warning(subject, path);
    rebuild_.keep_on_disk(path);
}

// Gathers the files below name as the form gathers them, `st` being its status as the listing
// took it.  A directory is expanded (and, in the UNIX form, a member of its own before its
// entries); a symbolic link of the UNIX form is a member itself, never followed.  `open_dirs`
// holds the directories being expanded, so that a followed link back to one of them is not.
void AddRun::gather(const char* name, const struct stat& st, Candidates& out, FileIds& open_dirs,
                    const OwnFiles& own, std::size_t directory) {
    if (excluded_path(name, settings_.exclude_patterns)) {
        rebuild_.keep_on_disk(name);  // not added, so a move leaves it where it is
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        if (form_.link_rule() == LinkRule::follow &&
            std::find(open_dirs.begin(), open_dirs.end(), id) != open_dirs.end()) {
            errno = 0;
            run_.warning("Directory loop, not followed:", name);
            return;
        }
        if (form_.directories_are_members()) {
            // "." and "/" have no name to store: only what is inside them becomes members.
            const std::string key = form_.stored_key(name, true);
            if (!key.empty() && !name_refused(name, key)) out.add(name, key, NO_DIRECTORY);
        }
        FileList list;
        if (!find_files(run_, name, list, own, form_.link_rule())) return;  // passed over silently
        // A directory that is no member is named by a dry run before its first file.
        const std::size_t listed = form_.directories_are_members() ? directory : out.add_directory(name, directory);
        open_dirs.push_back(id);
        for (std::size_t k = 0; k < list.names.size(); ++k)
            gather(list.names[k], list.status[k], out, open_dirs, own, listed);
        open_dirs.pop_back();
        return;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return;  // reported by cleaning_files already
    // A name on the command line is not filtered by a listing.
    if (const char* refusal = S_ISREG(st.st_mode) ? own.find(name, st) : nullptr) {
        refuse(refusal, name, false);
        return;
    }
    const std::string key = form_.stored_key(name, false);
    if (key.empty() || name_refused(name, key)) return;
    out.add(name, key, directory);
}

// A name that the header level cannot hold is refused with an error (and the run goes on).
bool AddRun::name_refused(const char* path, const std::string& key) {
    const char* const refusal = form_.name_refusal(path, key);
    if (refusal) refuse(refusal, path);
    return refusal != nullptr;
}

// Every file to add, in merge order (stored key, then the order found), one per stored key.
Candidates AddRun::gather_candidates(const std::vector<char*>& names, const std::vector<struct stat>& status) {
    Candidates files;
    FileIds open_dirs;
    const OwnFiles own = rebuild_.own_files(old_archive_exists_);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const char* const name = names[i];
        if (form_.refuses_path(name))
            refuse("Unsafe path, not archived", name);
        else
            gather(name, status[i], files, open_dirs, own, NO_DIRECTORY);
    }
    std::sort(files.starts.begin(), files.starts.end(),
              [&files, this](const Candidates::Entry& a, const Candidates::Entry& b) {
                  const int c = form_.order_keys(files.pool.data() + a.key, files.pool.data() + b.key);
                  return c != 0 ? c < 0 : a.start < b.start;
              });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < files.starts.size(); ++i) {
        if (kept > 0 && std::strcmp(files.key(kept - 1), files.key(i)) == 0) {
            // Asked for and not archived: an error, so that the exit status tells it.
            const std::string subject = std::string("Same stored name as ") + files.path(kept - 1) + ", skipped";
            refuse(subject.c_str(), files.path(i));
            continue;
        }
        files.starts[kept++] = files.starts[i];
    }
    files.starts.resize(kept);
    return files;
}

// What the new member cannot keep of the file is said before it is written (or, in a dry run,
// named): warnings, since the file is added all the same.
void AddRun::say_not_kept(const char* path, const struct stat& st) {
    for (const std::string& subject : form_.not_kept(st)) {
        errno = 0;
        run_.warning(subject.c_str(), path);
    }
}

// Merges one file: copies the old members that come before it, then adds, replaces or keeps.
// The old archive stream is dropped once its end was reached.
void AddRun::append_it(const char* path, const char* key, File& oldfp, std::FILE* newfp, std::size_t directory,
                       Prepared& prepared) {
    if (!prepared.stat_ok) {
        errno = prepared.stat_errno;
        run_.error("Cannot access", path);
        rebuild_.keep_on_disk(path);
        return;
    }
    const struct stat& st = prepared.st;
    if (prepared.refusal) {
        refuse(prepared.refusal, path);
        return;
    }
    if (!prepared.has_header) {
        refuse("File too large for an archive member (4 GiB or more):", path);
        return;
    }
    MemberHeader& header = prepared.header;

    File fp;
    if (EncodeJob* job = prepared.job.get()) {
        pool_->wait(*job);
        // The worker had not the memory or the descriptor for it: done here, as on one thread.
        if (job->failure == EncodeJob::Failure::redo) prepared.job.reset();
    }
    if (EncodeJob* job = prepared.job.get()) {
        // The worker opened the file where the single-threaded run opens it: here.
        if (job->open_failed) {
            errno = job->open_errno;
            run_.fatal_error(path);
        }
        fp = pool_->take_file(*job);  // none when the worker needed it no more
    } else if (!settings_.noexec && form_.has_data(st)) {
        fp = xfopen(run_, path, "rb");
        // A buffer of the size the stream would choose after a look of its own at the file,
        // which the status taken before makes needless (the same pieces read).  Given before the
        // first read; the stream is closed before the next file's.
        if (!read_buffer_) read_buffer_ = std::make_unique<char[]>(BUFSIZ);
        std::setvbuf(fp.get(), read_buffer_.get(), _IOFBF, read_buffer_size(st));
    }

    MemberHeader member;
    int c = 1;  // > 0: the name is new
    while (oldfp) {
        if (!rebuild_.next_old_member(member)) {
            oldfp.reset();
            c = 1;
            break;
        }
        note_old_member(member);
        c = form_.compare_with_member(member, key);
        if (c < 0) {
            rebuild_.keep_old_member(newfp, member);
            continue;
        }
        if (c == 0)
            rebuild_.skip_old_data();
        else
            rebuild_.put_back_old_member();
        break;
    }

    const bool same = oldfp && c == 0;
    bool add = true;
    if (settings_.update_if_newer && same)
        add = static_cast<std::uint32_t>(member.unix_stamp) <
              static_cast<std::uint32_t>(stamp_as_held(static_cast<std::int64_t>(st.st_mtime), member));
    if (add) {
        say_not_kept(path, st);
        new_member_added_ = true;
        if (settings_.noexec) {
            print_directories_before(directory);
            // u adds a newer file (its line is "ADD" whether or not it replaces); a replaces.
            if (same && !settings_.update_if_newer)
                std::printf("REPLACE\n");
            else
                std::printf("ADD %s\n", shown_name(path, is_terminal_stream(stdout)).c_str());
            rebuild_.mark_archived(path);
            return;
        }
        rebuild_.write_copied_members();
        const NewMember added = write_new_member(run_, form_, encoder_, fp.get(), newfp, cleanup_registry().temporary_name,
                                                 header, path, st, prepared.job.get(), settings_.quiet);
        switch (added) {
        case NewMember::whole:
            ++members_added_;
            rebuild_.mark_archived(path);
            break;
        case NewMember::changed:
            // The member holds what was read, which may be neither the old file nor the new one:
            // the file itself stays on disk.
            ++members_added_;
            refuse("Changed while being read", path);
            break;
        case NewMember::too_large:
            refuse("File too large for an archive member after text conversion:", path);
            if (same) rebuild_.copy_member(newfp, member);  // the old member stays
            break;
        }
    } else {
        // The archived copy is not older: the file is archived all the same.
        if (!settings_.noexec) rebuild_.copy_member(newfp, member);
        rebuild_.mark_archived(path);
    }
}

// The status and header of a file, taken when it is about to be merged (or compressed ahead).
Prepared AddRun::prepare(const Candidates& files, std::size_t i) const {
    const char* const path = files.path(i);
    Prepared p;
    if (form_.take_status(path, p.st) != 0) {
        p.stat_errno = errno;
        return p;
    }
    p.stat_ok = true;
    if (p.st.st_size >= MEMBER_SIZE_LIMIT) return p;
    const MemberForm::Start start =
        form_.init_header(run_, path, files.key(i), p.st, p.header, settings_.compress_method);
    if (start.read_errno != 0) {
        p.stat_ok = false;
        p.stat_errno = start.read_errno;
    } else if (start.refusal) {
        p.refusal = start.refusal;
    } else {
        p.has_header = true;
    }
    return p;
}

// Whether a file is expected to become a member, so that compressing it ahead pays: always for
// a, m and c; for u when it is newer than the old archive itself (an older file is most likely
// kept).  A wrong guess costs time, never a byte: a file not compressed ahead is compressed by
// the merge itself, and one compressed for nothing is dropped.
bool AddRun::worth_compressing_ahead(const Prepared& p) const {
    if (!p.stat_ok || !p.has_header || !S_ISREG(p.st.st_mode) || p.header.original_size <= 0) return false;
    if (!settings_.update_if_newer || !old_archive_at_start_) return true;
    return static_cast<std::int64_t>(p.st.st_mtime) > old_archive_mtime_;
}

// Descriptors the workers may hold: those the process may still open, less what the writer
// may open beside the ones it holds now (the file it stores or compresses itself), and a few
// that the C library and its tools open for a moment on their own (the time zone file, a pipe).
// Read once a run: kiv never changes its own limits, and a limit lowered from outside meanwhile
// only makes a worker's open fail for want of descriptors, which leaves that file to the writer.
std::size_t spare_descriptors() {
    constexpr std::size_t WRITER_OWN = 4;
    constexpr std::size_t PLENTY = std::size_t{1} << 16;
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > PLENTY) return PLENTY / 4;
    const auto limit = static_cast<std::size_t>(rl.rlim_cur);
    // Every descriptor below the limit polled at once: a closed one answers POLLNVAL.
    std::vector<pollfd> all(limit);
    for (std::size_t fd = 0; fd < limit; ++fd) all[fd] = {static_cast<int>(fd), 0, 0};
    if (::poll(all.data(), all.size(), 0) < 0) return 0;
    const auto open = static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const pollfd& p) { return (p.revents & POLLNVAL) == 0; }));
    errno = 0;
    return limit > open + WRITER_OWN ? limit - open - WRITER_OWN : 0;
}

// What a job may hold in memory: its compressed bytes up to the budget (the rest waits in a
// file), and something for its record however small the file.
std::int64_t job_weight(std::int64_t size) {
    return std::clamp<std::int64_t>(size, 4096, static_cast<std::int64_t>(SpillBuffer::MEMORY_BUDGET));
}

// The next file to merge, prepared, after preparing (and submitting) the files behind it while
// the queue has room.  Jobs in flight are bounded by their memory (four jobs' budgets per
// thread, a megabyte: four large files, or many small ones, so that a large file far behind a
// run of small ones is still compressed beside them), by their number, and by the descriptors
// they may hold (a job being compressed, or done with its file kept for a stored copy); files
// prepared ahead by their number.  Once below half of every limit, files are prepared up to
// the limits again, so that the jobs go to the workers in whole batches.
Prepared AddRun::take_prepared(const Candidates& files) {
    const std::int64_t byte_limit = std::int64_t{4} * static_cast<std::int64_t>(SpillBuffer::MEMORY_BUDGET) * threads_;
    // Small files done ahead hold little memory and no descriptor: many may wait for the writer,
    // so that a large file at the head of the merge does not leave the workers idle.
    const std::size_t job_limit = std::min<std::size_t>(256 * static_cast<std::size_t>(threads_), 4096);
    // Half the workers' descriptors: a job may hold two (its file and its spill file).
    const std::size_t descriptor_limit = std::max<std::size_t>(1, std::min(job_limit, descriptor_budget_ / 2));
    const std::size_t prepared_limit = 4 * job_limit;
    if (!filling_)
        filling_ = jobs_ahead_ <= job_limit / 2 && job_bytes_ahead_ <= byte_limit / 2 &&
                   ahead_.size() <= prepared_limit / 2 && pool_->descriptors_owed() <= descriptor_limit / 2;
    while (next_prepared_ < files.starts.size() &&
           (ahead_.empty() || (filling_ && jobs_ahead_ < job_limit && job_bytes_ahead_ < byte_limit &&
                               ahead_.size() < prepared_limit && pool_->descriptors_owed() < descriptor_limit))) {
        const std::size_t i = next_prepared_++;
        const char* path = files.path(i);
        Prepared p = prepare(files, i);
        if (worth_compressing_ahead(p)) {
            p.job = std::make_shared<EncodeJob>();
            p.job->path = path;
            // The name as the line shows it: after the header was written, with "/" delimiters.
            p.job->name = form_.shown_name(p.header);
            p.job->st = p.st;
            p.job->size = p.header.original_size;
            p.job->header = p.header;
            p.job->form = form_.header_form();
            pool_->submit(p.job);
            ++jobs_ahead_;
            job_bytes_ahead_ += job_weight(p.job->size);
        }
        ahead_.push_back(std::move(p));
    }
    filling_ = false;
    pool_->send();
    // ahead_ holds the files from the one to merge now on, in merge order.
    Prepared p = std::move(ahead_.front());
    ahead_.pop_front();
    if (p.job) {
        --jobs_ahead_;
        job_bytes_ahead_ -= job_weight(p.job->size);
    }
    return p;
}

// Whether one of the (fewer than threads) files is large enough to be compressed on several.
bool AddRun::may_split(const Candidates& files) const {
    const TextOptions text{settings_.text_mode, settings_.euc_mode};
    if (!run_may_split(settings_.compress_method, text)) return false;
    for (std::size_t i = 0; i < files.starts.size(); ++i) {
        struct stat st;
        // Few files (fewer than threads): a look of its own at each costs little.  A link of the
        // UNIX form is a member of its own, not its target.
        const int got = form_.take_status(files.path(i), st);
        if (got == 0 && S_ISREG(st.st_mode) && file_splits(settings_.compress_method, text, st.st_size)) return true;
    }
    return false;
}

// A dry run names a directory once, before the first line of a file inside it (and of every
// directory between), outermost first.
void AddRun::print_directories_before(std::size_t directory) {
    if (!candidates_) return;
    std::vector<std::size_t> unshown;
    for (std::size_t d = directory; d != NO_DIRECTORY && !directory_shown_[d]; d = candidates_->directories[d].parent)
        unshown.push_back(d);
    const bool escape = is_terminal_stream(stdout);
    for (auto d = unshown.rbegin(); d != unshown.rend(); ++d) {
        directory_shown_[*d] = true;
        std::printf("ADD %s\n", shown_name(candidates_->directory_path(*d), escape).c_str());
    }
}

// Replaces the file list by the archive's regular files and directories that exist on disk.
void AddRun::find_update_files() {
    StringPool sp;
    init_sp(run_, sp);
    struct stat st;
    rebuild_.scan_old_members([&](const MemberHeader& member) {
        const unsigned type = mode_type(member.unix_mode);
        if (type == MODE_REGULAR) {
            if (::stat(member.member_name, &st) == 0)
                add_sp(run_, sp, member.member_name, std::strlen(member.member_name) + 1);
        } else if (type == MODE_DIRECTORY) {
            std::string name(member.member_name);
            if (!name.empty() && name.back() == '/') name.pop_back();
            if (::stat(name.c_str(), &st) == 0) add_sp(run_, sp, name.c_str(), name.size() + 1);
        }
    });
    finish_sp(sp, update_list_);
    files_ = update_list_.names;
}

void AddRun::run() {
    // "./a", "a/./b", "a//b" are compared, stored and removed as "a", "a/b", "a/b".
    plain_paths(run_, files_, plain_list_);
    files_ = plain_list_.names;
    if (!settings_.update_if_newer && files_.empty()) {
        errno = 0;
        run_.error("No files given in argument, do nothing.", "");
        return;
    }
    File oldfp = rebuild_.open_old_archive(CMD_ADD);
    if (settings_.update_if_newer && files_.empty() && !oldfp) run_.fatal_error(archive_.name.c_str());
    old_archive_exists_ = oldfp != nullptr;
    if (struct stat ast; oldfp && ::fstat(fileno(oldfp.get()), &ast) == 0) {
        old_archive_at_start_ = true;
        old_archive_mtime_ = static_cast<std::int64_t>(ast.st_mtime);
    }
    errno = 0;
    if (settings_.new_archive && oldfp) oldfp.reset();
    rebuild_.choose_new_archive_name(oldfp.get());

    std::FILE* const newfp = settings_.noexec ? nullptr : rebuild_.build_temporary_file();
    run_.reading_name = archive_.name.c_str();
    if (settings_.update_if_newer && files_.empty()) find_update_files();
    std::vector<struct stat> status;  // each name's status, taken once for the whole walk
    cleaning_files(run_, files_, form_.link_rule(), &status);
    // Nothing to add (every name dropped or refused): the archive stays exactly as it was.
    const Candidates files = gather_candidates(files_, status);
    if (files.starts.empty()) {
        if (newfp) rebuild_.discard_temporary_file();
        return;
    }

    // Only directories that are no members have lines of their own ahead of their files.
    candidates_ = &files;
    directory_shown_.assign(files.directories.size(), false);
    // More than one thread: files are compressed ahead of the merge, which writes each member
    // in its turn.  Nothing to compress (a dry run, option z) or a single file: as on one thread.
    // A large file is split among the threads, so then every thread is wanted however few files.
    const bool splitting = threads_ > files.starts.size() && may_split(files);
    if (threads_ > 1 && !settings_.noexec && settings_.compress_method > 0 &&
        (files.starts.size() > 1 || splitting)) {
        EncodePool::Options options;
        options.threads =
            splitting ? threads_ : std::min<unsigned>(threads_, static_cast<unsigned>(files.starts.size()));
        options.text = TextOptions{settings_.text_mode, settings_.euc_mode};
        options.compress_method = settings_.compress_method;
        options.quiet = settings_.quiet;
        options.quiet_mode = settings_.quiet_mode;
        options.line_on_terminal = is_terminal_stream(stdout);
        descriptor_budget_ = options.descriptors = spare_descriptors();
        // Batches small enough that each thread gets a few, however few the files.
        options.batch_jobs =
            std::clamp<std::size_t>(files.starts.size() / (4 * std::size_t{options.threads}), 1, options.batch_jobs);
        // The writer's encoder first: a file left to it (not compressed ahead, or one that a
        // worker had no memory for) must find what a single-threaded run would.
        if (encoder_.try_prepare()) {
            options.block_size = encoder_.block_size();
            try {
                pool_ = std::make_unique<EncodePool>(run_, options);
                threads_ = pool_->threads();
            } catch (const std::bad_alloc&) {
                threads_ = 0;
            }
            if (threads_ == 0) pool_.reset();  // none could be started: the writer does it all
        }
    }
    for (std::size_t i = 0; i < files.starts.size(); ++i) {
        Prepared p = pool_ ? take_prepared(files) : prepare(files, i);
        append_it(files.path(i), files.key(i), oldfp, newfp, files.starts[i].directory, p);
    }
    pool_.reset();

    if (oldfp) {
        MemberHeader member;
        while (rebuild_.next_old_member(member)) {
            note_old_member(member);
            rebuild_.keep_old_member(newfp, member);
        }
        oldfp.reset();
    }
    // Every old member has been met by now.
    if (new_member_added_ && unix_members_met_ && settings_.generic_format && !settings_.form_letter) {
        errno = 0;
        run_.warning("Members added in the generic form to an archive with UNIX-form members (option U keeps the "
                     "UNIX form):",
                     archive_.name.c_str());
    }

    if (newfp && members_added_ == 0) {
        // Every file was refused or kept as archived: no archive is created, none rewritten.
        rebuild_.discard_temporary_file();
    } else {
        const std::int64_t size = settings_.noexec ? 0 : rebuild_.finish_temporary_file();
        if (old_archive_exists_) rebuild_.build_backup_file();
        rebuild_.report_archive_name_if_different();
        if (!settings_.noexec) rebuild_.put_new_archive_in_place(size);
    }

    if (settings_.delete_after_append) rebuild_.remove_files(files_);
}

}  // namespace

void cmd_add(RunContext& run, const RunSettings& settings) { AddRun(run, settings).run(); }

}  // namespace kiv
