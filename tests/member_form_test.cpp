// The member forms: stored keys, the order of keys, the comparison of a file's key with archived
// members of either form, and the names a level refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/settings.h"
#include "format/header.h"
#include "services/member_form.h"

namespace kiv {
namespace {

MemberForm form_of(bool unix_form, int level = 1) {
    RunSettings settings;
    settings.generic_format = !unix_form;
    settings.header_level = level;
    return MemberForm(settings);
}

int sign(int r) { return (r > 0) - (r < 0); }

TEST(MemberForm, StoredKeys) {
    struct Case {
        bool unix_form;
        std::string path;
        bool directory;
        std::string key;
    } cases[] = {
        {false, "src/Readme.txt", false, "README.TXT"},
        {false, "odd\\dir/x.c", false, "X.C"},  // every delimiter of the writer ends the directory part
        {false, "Back\\slash.txt", false, "SLASH.TXT"},
        {false, std::string(300, 'a'), false, std::string(255, 'A')},
        {true, "src/Readme.txt", false, "src/Readme.txt"},
        {true, "./a/./b//c", false, "a/b/c"},
        {true, "/abs/x", false, "abs/x"},
        {true, "Back\\slash.txt", false, "Back\\slash.txt"},
        {true, "d", true, "d/"},
        {true, ".", true, ""},
        {true, "/", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(form_of(c.unix_form).stored_key(c.path.c_str(), c.directory), c.key);
    }
}

TEST(MemberForm, KeyOrderOfEachForm) {
    struct Case {
        const char* a;
        const char* b;
        int generic;  // strcmp_filename: signed bytes, a link's "|" first
        int unix;     // unsigned bytes
    } cases[] = {
        {"A|B", "AB", -1, 1},
        {"\x80", "A", -1, 1},
        {"d/", "d/a", -1, -1},
        {"same", "same", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(sign(form_of(false).order_keys(c.a, c.b)), c.generic);
        EXPECT_EQ(sign(form_of(true).order_keys(c.a, c.b)), c.unix);
    }
}

// Archived members as the reader returns them: a generic name in capitals alone comes back in
// lower case, a UNIX one as stored, a link's as "name|target".
MemberHeader member(std::uint8_t os_id, const char* name, unsigned mode = 0x81A4) {
    MemberHeader h;
    h.os_id = os_id;
    std::strcpy(h.member_name, name);
    h.unix_mode = static_cast<std::uint16_t>(mode);
    return h;
}

TEST(MemberForm, FileComparedWithMembersOfEitherForm) {
    struct Case {
        bool unix_form;
        MemberHeader archived;
        const char* key;
        int sign;
    } cases[] = {
        {false, member(0, "readme.txt"), "README.TXT", 0},
        {false, member('M', "Mixed.Txt"), "MIXED.TXT", 0},
        {false, member(0, "a.txt"), "B.TXT", -1},
        {false, member('U', "a.txt"), "Z.TXT", 1},  // generic members first
        {true, member(0, "z.txt"), "a.txt", -1},
        {true, member('U', "src/Readme.txt"), "src/Readme.txt", 0},
        {true, member('U', "src/readme.txt"), "src/Readme.txt", 1},  // letter case kept
        {true, member('U', "d/l|target", 0xA1FF), "d/l", 0},         // a link by its own name
        {true, member('U', "d/", 0x41ED), "d/a", -1},                // a directory before its entries
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archived.member_name) + " vs " + c.key);
        EXPECT_EQ(sign(form_of(c.unix_form).compare_with_member(c.archived, c.key)), c.sign);
    }
}

TEST(MemberForm, NamesTheLevelCannotHold) {
    const std::string long_base = "d/" + std::string(234, 'n');
    EXPECT_STREQ(form_of(false, 0).name_refusal(long_base.c_str(), "unused"), "Name too long for the header level:");
    EXPECT_EQ(form_of(false, 2).name_refusal(long_base.c_str(), "unused"), nullptr);
    EXPECT_EQ(form_of(true, 0).name_refusal("odd\\dir/x", "odd\\dir/x"), nullptr);  // level 0 keeps the whole path
    EXPECT_STREQ(form_of(true, 1).name_refusal("odd\\dir/x", "odd\\dir/x"),
                 "Directory name with \"\\\" or byte 0xFF, not storable at this header level:");
    EXPECT_STREQ(form_of(true, 0).name_refusal("p", std::string(222, 'p')), "Name too long for the header level:");
}

}  // namespace
}  // namespace kiv
