/*
 * Runs the stream reader on fuzzer input; a refusal passes, an accepted track must hold together.
 */
#include "fuzz_check.hpp"
#include "mux/stream_reader.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace twk::mux;
    MemorySource source(ByteSpan(data, size));
    auto track = read_stream_track(source);
    if (track) {
        fuzz::require(track->entry.size() >= 8);
        // The entry is a whole box, size field included.
        fuzz::require(*read_u32_be(track->entry, 0) == track->entry.size());
        fuzz::check_track(*track);
    }
    return 0;
}
