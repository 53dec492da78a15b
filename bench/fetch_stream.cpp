// Downloads one stream with the program's own segmented downloader, as a
// job does: a probe, then 2 MiB ranges over CONNECTIONS connections in one
// network loop. Usage: fetch_stream URL OUT_FILE CONNECTIONS

#include "fetch/stream_download.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fetch_stream URL OUT CONNECTIONS\n");
        return 2;
    }
    auto client = twk::HttpClient::create();
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().c_str());
        return 1;
    }
    twk::StreamDownload stream(argv[2], twk::StreamFormat{"bench", argv[1], 0, false});
    twk::ByteCounters counters;
    const twk::Status result =
        twk::download_stream(**client, stream, counters, std::stoull(argv[3]));
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
