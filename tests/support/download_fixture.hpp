#pragma once

// Pieces shared by the download tests: engine answers whose formats point at
// a loopback media server, a fake engine that hands out a fresh answer on
// every run, and small media streams made with ffmpeg.

#include "support/engine_fixture.hpp"
#include "support/media_server.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace twk::test {

// One format of an engine answer.
inline nlohmann::json answer_format(const std::string& id, const std::string& url,
                                    std::uint64_t size, const std::string& vcodec,
                                    const std::string& acodec, const std::string& ext,
                                    const std::string& note, double fps = 30.0) {
    return {{"format_id", id},
            {"url", url},
            {"protocol", "https"},
            {"filesize", size},
            {"vcodec", vcodec},
            {"acodec", acodec},
            {"ext", ext},
            {"format_note", note},
            {"fps", fps},
            {"tbr", 100.0},
            {"dynamic_range", "SDR"}};
}

inline nlohmann::json video_answer(const std::string& id, const std::string& title,
                                   const std::vector<nlohmann::json>& formats) {
    return {{"id", id},
            {"title", title},
            {"channel", "Loopback Channel"},
            {"duration", 2.0},
            {"live_status", "not_live"},
            {"formats", formats}};
}

// Installs an engine that answers "-U" with success and the n-th "-J" run
// with answers[n - 1] (the last one once they run out); `delay` seconds of
// sleep before each answer.
inline void install_answering_engine(const EngineHome& home,
                                     const std::vector<nlohmann::json>& answers,
                                     double delay = 0.0) {
    for (std::size_t i = 0; i < answers.size(); ++i) {
        write_file_cloexec(home.root() / ("answer" + std::to_string(i + 1)), answers[i].dump());
    }
    const std::string dir = home.root().string();
    home.install_engine("[ \"$1\" = -U ] && exit 0\n"
                        "n=$(grep -c -- '^-J' '" +
                        home.calls_file().string() +
                        "')\n"
                        "[ -f '" +
                        dir + "/answer'$n ] || n=" + std::to_string(answers.size()) +
                        "\n"
                        "sleep " +
                        std::to_string(delay) +
                        "\n"
                        "exec cat '" +
                        dir + "/answer'$n\n");
}

// Fragmented MP4 streams as the video site serves them, made once per test
// process: two seconds of 320x240 H.264 video and of AAC audio, and a
// muxed MP4 with both (format "18").
class MediaFixtures {
public:
    static const MediaFixtures& instance() {
        static MediaFixtures fixtures;
        return fixtures;
    }
    const std::string& video() const { return m_video; }
    const std::string& audio() const { return m_audio; }
    const std::string& muxed() const { return m_muxed; }

private:
    MediaFixtures() {
        const std::string fragmented = " -movflags frag_keyframe+empty_moov+default_base_moof ";
        run("-f lavfi -i testsrc=size=320x240:rate=30 -t 2 -c:v libx264 -pix_fmt yuv420p -g 15" +
            fragmented + "-an '" + (m_dir / "v.mp4").string() + "'");
        run("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a aac" + fragmented +
            "-vn '" + (m_dir / "a.m4a").string() + "'");
        run("-f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=sample_rate=44100 -t 2 "
            "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
            (m_dir / "m.mp4").string() + "'");
        m_video = read_text(m_dir / "v.mp4");
        m_audio = read_text(m_dir / "a.m4a");
        m_muxed = read_text(m_dir / "m.mp4");
    }
    void run(const std::string& args) {
        const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + args;
        if (std::system(cmd.c_str()) != 0) {
            throw std::runtime_error("ffmpeg failed: " + cmd);
        }
    }
    TempDir m_dir;
    std::string m_video;
    std::string m_audio;
    std::string m_muxed;
};

// What ffprobe finds in a file: "video,audio" for a file with both.
inline std::string probe_streams(const std::filesystem::path& file) {
    const std::string cmd =
        "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + file.string() + "' 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            std::string line(buffer);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
            if (!line.empty()) {
                out += (out.empty() ? "" : ",") + line;
            }
        }
        ::pclose(pipe);
    }
    return out;
}

} // namespace twk::test
