// Writes an archive whose members are compressed with one of the methods that kiv reads but
// never writes ("-kv2-", "-kv3-", "-lzs-", "-lz5-"), by the test-side encoders, so that bench/run
// can time `kiv t` and `kiv p` on them.  Usage: method_archive METHOD ARCHIVE FILE...
// (METHOD: kv2, kv3, lzs or lz5; a directory is not expanded).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "format/crc16.h"
#include "support/bytes.h"
#include "support/adaptive_reference.h"
#include "support/kv3_stream.h"
#include "support/lzs_streams.h"

namespace {

struct Method {
    const char* name;
    const char* tag;
    std::string (*encode)(const std::string& data);
};

const Method known[] = {
    {"kv2", "-kv2-", [](const std::string& d) { return kiv::test::ref_encode_kv2(d); }},
    {"kv3", "-kv3-", [](const std::string& d) { return kiv::test::kv3::encode(d); }},
    {"lzs", "-lzs-", [](const std::string& d) { return kiv::test::encode_lzs(d); }},
    {"lz5", "-lz5-", [](const std::string& d) { return kiv::test::encode_lz5(d); }},
};

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: method_archive kv2|kv3|lzs|lz5 ARCHIVE FILE...\n");
        return 1;
    }
    const Method* method = nullptr;
    for (const Method& m : known)
        if (std::strcmp(argv[1], m.name) == 0) method = &m;
    if (!method) {
        std::fprintf(stderr, "method_archive: unknown method %s\n", argv[1]);
        return 1;
    }
    std::string archive;
    for (int i = 3; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "method_archive: cannot read %s\n", argv[i]);
            return 1;
        }
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        kiv::test::FixtureMember m;
        m.tag = method->tag;
        m.name = base_name(argv[i]);
        m.data = data.empty() ? std::string() : method->encode(data);
        m.original = static_cast<std::uint32_t>(data.size());
        m.crc = kiv::crc16_update(0, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        m.level = 1;
        m.os_id = 0;
        archive += kiv::test::build_member(m);
    }
    archive.push_back('\0');
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out || std::fwrite(archive.data(), 1, archive.size(), out) != archive.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "method_archive: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
