// One large member of a block-coded method decoded on several threads.
//
// The member's data are cut into stretches; a worker finds the first block that starts in its
// stretch and decodes from there, not yet knowing the bytes before, and the calling thread
// joins the stretches in order, each one only where the stretch before it really ends.  What
// comes out (bytes, CRC, progress line, messages) is what one thread would give.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <vector>

#include "codecs/coding.h"
#include "codecs/slide_decode.h"
#include "stream/crcio.h"

namespace kiv {

class WorkPool;
struct ChunkTask;

class ParallelDecoder {
public:
    // threads: the run's thread count (at least 2).
    explicit ParallelDecoder(unsigned threads);
    ~ParallelDecoder();
    ParallelDecoder(const ParallelDecoder&) = delete;
    ParallelDecoder& operator=(const ParallelDecoder&) = delete;

    // Whether a member of this method and these sizes is worth decoding here (stretch_bytes:
    // as set_stretch_bytes, 0 the built-in choice).
    static bool takes(int method, std::int64_t original, std::int64_t packed, std::uint64_t stretch_bytes = 0);

    // Decodes the member of `job` (job.in is not read) whose packed bytes lie wholly in the file
    // `fd` from `data_at` on, into job.out through io.  Where the data are damaged in a way that
    // only a decode from the member's start can reproduce, `sequential` is called (with io set
    // back to the member's start) and its result returned.  The member is tested: its bytes are
    // counted and their CRC taken, never written.  Otherwise the result's `taken` is the packed size.
    DecodeResult decode(const CodingInterface& job, CrcIo& io, int fd, off_t data_at,
                        const std::function<DecodeResult()>& sequential);

    // The packed bytes of a stretch: for tests, which cut small members into many stretches
    // (0: the built-in choice).
    void set_stretch_bytes(std::uint64_t bytes) { stretch_bytes_ = bytes; }

private:
    struct Run;
    unsigned threads_;
    std::uint64_t stretch_bytes_ = 0;
    std::unique_ptr<WorkPool> pool_;
    std::vector<std::unique_ptr<ChunkTask>> tasks_;
};

}  // namespace kiv
