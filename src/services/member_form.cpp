#include "services/member_form.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "base/ascii.h"

namespace kiv {

namespace {

// The part the generic header stores: its writer takes "/", "\\" and 0xFF alike as delimiters.
const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (is_path_delimiter(*p)) base = p + 1;
    return base;
}

// The generic header's record holds 255 bytes of name; a longer path is given by its base name,
// which is all the archive stores of it anyway.
const char* header_name(const char* path) { return std::strlen(path) < MEMBER_NAME ? path : base_name(path); }

// The path a UNIX-form member stores: relative (a leading "/" is dropped, as extraction drops it
// too), without "." components or repeated "/".  Empty for "." and "/" themselves.
std::string unix_stored_path(const char* path) {
    std::string plain = plain_path(path);
    std::size_t from = 0;
    while (from < plain.size() && plain[from] == '/') ++from;
    plain.erase(0, from);
    if (plain == ".") plain.clear();
    return plain;
}

// The key of an archived member of the UNIX form: its path, a link's without its target.
std::string unix_member_key(const MemberHeader& member) {
    if (!is_symlink_mode(member.unix_mode)) return member.member_name;
    return std::string(split_link_name(member.member_name).name);
}

// The key of an archived generic member: the reader lowered a name in capitals alone, so it is
// raised again to compare with the stored form.
std::string generic_member_key(const char* name) {
    std::string s(name);
    for (char& c : s) c = ascii_upper(c);
    return s;
}

// A time as the listing shows it, local, to the second; a count of seconds where the calendar
// has none for it.
std::string local_time_text(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    char text[64];
    if (static_cast<std::int64_t>(tt) != t || !localtime_r(&tt, &tm) ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return std::to_string(t) + " seconds since 1970";
    return text;
}

std::string packed_time_text(std::uint32_t p) {
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", (p >> 25) + 1980, (p >> 21) & 15u,
                  (p >> 16) & 31u, (p >> 11) & 31u, (p >> 5) & 63u, (p & 31u) * 2);
    return text;
}

std::string id_not_kept(const char* kind, unsigned long id) {
    return std::string(kind) + " id " + std::to_string(id) + " does not fit the header, stored as " +
           std::to_string(id & 0xFFFFu) + ":";
}

}  // namespace

std::vector<std::string> MemberForm::not_kept(const struct stat& st) const {
    std::vector<std::string> said;
    if (form_ == HeaderForm::os_unix) {
        if (st.st_uid > 0xFFFF) said.push_back(id_not_kept("User", st.st_uid));
        if (st.st_gid > 0xFFFF) said.push_back(id_not_kept("Group", st.st_gid));
    }
    const std::int64_t t = st.st_mtime;
    std::string stored;
    if (form_ == HeaderForm::generic && level_ < 2) {
        if (!packed_time_holds(t)) stored = packed_time_text(unix_to_generic_stamp(t));
    } else if (!seconds_field_holds(t)) {
        const auto field = static_cast<std::int32_t>(seconds_field(t));
        // Before 1970 the field holds a negative count, which is no time of its range: said as it is.
        stored = field < 0 ? std::to_string(field) + " seconds since 1970" : local_time_text(field);
    }
    if (!stored.empty())
        said.push_back("Time " + local_time_text(t) + " does not fit the header, stored as " + stored + ":");
    return said;
}

int MemberForm::take_status(const char* path, struct stat& st) const {
    return form_ == HeaderForm::generic ? ::stat(path, &st) : ::lstat(path, &st);
}

bool MemberForm::refuses_path(const char* path) const {
    return form_ == HeaderForm::os_unix && has_parent_component(path);
}

std::string MemberForm::stored_key(const char* path, bool is_directory) const {
    if (form_ == HeaderForm::os_unix) {
        std::string key = unix_stored_path(path);
        if (is_directory && !key.empty()) key += '/';
        return key;
    }
    const char* const base = base_name(path);
    std::size_t n = 0;
    while (base[n] && n + 1 < MEMBER_NAME) ++n;
    std::string key(base, n);
    for (char& c : key) c = ascii_upper(c);
    return key;
}

const char* MemberForm::name_refusal(const char* path, const std::string& key) const {
    constexpr const char* TOO_LONG = "Name too long for the header level:";
    if (form_ == HeaderForm::generic) return header_name_fits(level_, header_name(path)) ? nullptr : TOO_LONG;
    switch (unix_name_fit(level_, key.c_str())) {
    case UnixNameFit::fits: return nullptr;
    case UnixNameFit::too_long: return TOO_LONG;
    case UnixNameFit::unstorable: break;
    }
    return "Directory name with \"\\\" or byte 0xFF, not storable at this header level:";
}

int MemberForm::order_keys(const char* a, const char* b) const {
    return form_ == HeaderForm::generic ? strcmp_filename(a, b) : std::strcmp(a, b);
}

int MemberForm::compare_with_member(const MemberHeader& member, const char* key) const {
    const bool member_unix = member.os_id == 'U';
    if (member_unix != (form_ == HeaderForm::os_unix)) return member_unix ? 1 : -1;  // generic members first
    if (member_unix) return std::strcmp(unix_member_key(member).c_str(), key);
    return strcmp_filename(generic_member_key(member.member_name).c_str(), key);
}

MemberForm::Start MemberForm::init_header(RunContext& run, const char* path, const char* key, const struct stat& st,
                                          MemberHeader& header, MethodNumber compress_method) const {
    Start start;
    if (form_ == HeaderForm::generic) {
        kiv::init_header(run, form_, header_name(path), st, nullptr, header, compress_method, level_);
        return start;
    }
    std::string target;
    if (S_ISLNK(st.st_mode)) {
        char buffer[MEMBER_NAME];
        const ssize_t n = ::readlink(path, buffer, sizeof buffer);
        if (n < 0) {
            start.read_errno = errno;
            return start;
        }
        constexpr const char* TOO_LONG = "Name too long for the header level:";
        if (static_cast<std::size_t>(n) >= sizeof buffer ||
            std::strlen(key) + 1 + static_cast<std::size_t>(n) >= MEMBER_NAME) {
            start.refusal = TOO_LONG;
            return start;
        }
        target.assign(buffer, static_cast<std::size_t>(n));
        const std::string whole = std::string(key) + "|" + target;
        if (unix_name_fit(level_, whole.c_str()) != UnixNameFit::fits) {
            start.refusal = TOO_LONG;
            return start;
        }
    }
    kiv::init_header(run, form_, key, st, target.c_str(), header, compress_method, level_);
    return start;
}

std::string MemberForm::shown_name(const MemberHeader& header) const {
    std::string name = header.member_name;
    // The generic writer leaves "/" delimiters behind; a name not yet written has "\\".
    if (form_ == HeaderForm::generic) convdelim(name.data(), '/');
    return name;
}

std::int64_t stamp_as_held(std::int64_t t, const MemberHeader& member) {
    if (member.level == 2 || member.os_id == 'U') return t;
    return t - ((t % 2) + 2) % 2;
}

int strcmp_filename(const char* a, const char* b) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    for (; *p && *q; ++p, ++q) {
        // Two names that end at the same "|" are equal so far (keeps the order a strict one).
        if (*p == '|' && *q == '|') continue;
        if (*p == '|') return -1;
        if (*q == '|') return 1;
        if (*p != *q) break;
    }
    return static_cast<signed char>(*p) - static_cast<signed char>(*q);
}

}  // namespace kiv
