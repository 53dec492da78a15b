#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace twk {

// The video site's web host (bare form) and its short-link host. Every
// address the program builds for the site uses the "www." form of the first.
inline constexpr std::string_view k_site_host = "youtube.com";
inline constexpr std::string_view k_short_link_host = "youtu.be";

// "https://www." + the site host.
std::string site_origin();

struct LinkVideo {
    std::string id;
    bool operator==(const LinkVideo&) const = default;
};
struct LinkList {
    // A page address the engine lists flat.
    std::string url;
    bool operator==(const LinkList&) const = default;
};
struct LinkInvalid {
    bool operator==(const LinkInvalid&) const = default;
};
using LinkTarget = std::variant<LinkVideo, LinkList, LinkInvalid>;

// Classifies a pasted text; anything not accepted is LinkInvalid.
LinkTarget parse_link(std::string_view text);

// The value of the first "key=" piece of a query; nothing when that value is
// empty or no piece matches.
std::optional<std::string_view> query_param(std::string_view query, std::string_view key);

bool is_video_id(std::string_view text);
LinkTarget checked_video_id(std::string_view text);
std::optional<std::string_view> checked_list_id(std::optional<std::string_view> text);
LinkTarget playlist_url(std::optional<std::string_view> list_id);
LinkTarget channel_videos_url(std::string_view kind, std::optional<std::string_view> id);

} // namespace twk
