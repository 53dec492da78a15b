/*
 * Runs the WebM reader on fuzzer input; refusals pass, and accepted tracks must point inside that
 * input.
 */
#include "fuzz_check.hpp"
#include "mux/webm_reader.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace twk::mux;
    MemorySource source(ByteSpan(data, size));
    auto track = read_webm_track(source, 30);
    if (track) {
        fuzz::require(track->entry.size() == 125);
        for (const Sample& sample : track->samples) {
            // A sample may end exactly at the input's end.
            fuzz::require(sample.offset + sample.size <= size);
        }
        fuzz::check_track(*track);
    }
    return 0;
}
