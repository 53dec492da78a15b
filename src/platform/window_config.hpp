#pragma once

#include <cstdint>
#include <string>

namespace twk {

// The window and application configuration that the window shell reads
// once at start. Sizes are logical pixels.
struct WindowConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    // The name the program gives itself to an automation session; the
    // automation client's browserName must equal it.
    std::string automation_name;

    std::string label = "main";
    std::string title;
    std::string page = "index.html"; // in the embedded asset table
    std::string icon = "/icon.png";  // in the embedded asset table
    double width = 0;
    double height = 0;
    double min_width = 0;
    double min_height = 0;
    // Opaque, so the window shows no white before the page paints.
    std::uint8_t background_red = 255;
    std::uint8_t background_green = 255;
    std::uint8_t background_blue = 255;
    // Only a program started for tests lets a WebDriver session drive it.
    bool automation = false;
};

} // namespace twk
