// A test helper: one more copy of the program's stores. It writes
// settings.json and history.json in the data folder that XDG_CONFIG_HOME
// names, ROUNDS times each, through the program's own writers.
//
//   stored_file_writer ROUNDS WRITER

#include "history/history.hpp"
#include "util/decimal.hpp"
#include "util/settings.hpp"

#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    const auto rounds = twk::parse_digits<unsigned>(argv[1]);
    const std::string writer = argv[2];
    if (!rounds) {
        return 2;
    }
    // A history of this size takes many write calls, so a reader that could
    // see a file being written would see it half-written.
    twk::Json::array_t own;
    for (int i = 0; i < 2000; ++i) {
        own.push_back(twk::Json{{"file", "/v/" + writer + "/" + std::to_string(i) + ".mp4"},
                                {"title", "Video " + std::to_string(i) + " of writer " + writer}});
    }
    for (unsigned round = 0; round < *rounds; ++round) {
        twk::Settings s = twk::default_settings();
        s.folder = "/v/" + writer + "/" + std::to_string(round) + "/" + std::string(2000, 'x');
        s.quality = 144 + round;
        twk::write_settings_file(s);
        // Whole lists of its own, and additions to whatever another copy wrote.
        if (round % 2 == 0) {
            twk::history_save(own);
        } else {
            twk::history_add("aaaaaaaaaaa", "Round " + std::to_string(round), writer, "720p",
                             "/v/" + writer + "/new.mp4", round);
        }
    }
    return 0;
}
