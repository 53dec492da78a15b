/*
 * Turns pasted text into a video id, a list page address or a refusal, working on the text alone.
 * parse_link trims it, drops the scheme, splits host, path and query, and branches on the host;
 * for the main site, site_path then decides by the first path segment. Video and playlist ids must
 * pass the checked_ functions before they are used. List addresses are rebuilt on site_origin, so
 * the host as typed and unrelated query parameters are not carried over.
 */
#include "engine/link.hpp"

#include "util/unicode.hpp"

#include <array>

namespace twk {

namespace {

// Counted in bytes after trimming, so non-ASCII text reaches it with fewer characters; exactly 500
// still passes.
constexpr std::size_t k_max_link_bytes = 500;

bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Decodes whole code points because white space outside ASCII takes several bytes. next_code_point
// moves pos forward, which is what ends the loop.
bool has_inner_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_white_space(next_code_point(text, pos))) {
            return true;
        }
    }
    return false;
}

bool is_site_host(std::string_view host) {
    for (std::string_view prefix : {"", "www.", "m.", "music."}) {
        if (host.size() == prefix.size() + k_site_host.size() && host.starts_with(prefix) &&
            host.substr(prefix.size()) == k_site_host) {
            return true;
        }
    }
    return false;
}

std::string_view strip_slashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

std::string_view cut_at(std::string_view text, char c) {
    // When c is absent, find gives npos and substr keeps the whole text.
    return text.substr(0, text.find(c));
}

// Any other tab, or none, falls back to the videos tab: "@name/about" becomes the address ending
// in "/@name/videos".
LinkTarget handle_page(std::string_view handle, std::optional<std::string_view> second) {
    const std::string_view tab =
        second && (*second == "shorts" || *second == "streams") ? *second : "videos";
    return LinkList{site_origin() + "/" + std::string(handle) + "/" + std::string(tab)};
}

LinkTarget site_path(std::string_view path, std::string_view query) {
    // Segments, doubled slashes giving empty ones; only the first two matter.
    const auto slash = path.find('/');
    const std::string_view first = path.substr(0, slash);
    std::optional<std::string_view> second;
    if (slash != std::string_view::npos) {
        second = cut_at(path.substr(slash + 1), '/');
    }

    // parse_link has stripped the outer slashes, so this means a link to the bare host.
    if (first.empty()) {
        return LinkInvalid{};
    }
    if (first == "watch") {
        const auto v = query_param(query, "v");
        return v ? checked_video_id(*v) : LinkTarget{LinkInvalid{}};
    }
    if (first == "shorts" || first == "live" || first == "embed" || first == "v") {
        return second ? checked_video_id(*second) : LinkTarget{LinkInvalid{}};
    }
    if (first == "playlist") {
        return playlist_url(checked_list_id(query_param(query, "list")));
    }
    if (first == "channel" || first == "c" || first == "user") {
        // A doubled slash, as in "channel//abc", leaves the second segment present but empty.
        if (!second || second->empty()) {
            return LinkInvalid{};
        }
        return channel_videos_url(first, second);
    }
    // The size test refuses a lone "@".
    if (first.size() >= 2 && first.front() == '@') {
        return handle_page(first, second);
    }
    return LinkInvalid{};
}

} // namespace

std::string site_origin() {
    return "https://www." + std::string(k_site_host);
}

std::optional<std::string_view> query_param(std::string_view query, std::string_view key) {
    std::size_t start = 0;
    for (;;) {
        const auto end = query.find('&', start);
        // For the last piece end is npos; npos - start is still at least the remaining length, and
        // substr clamps it.
        const std::string_view piece = query.substr(start, end - start);
        // The size test keeps the index in range, and the '=' test demands the whole key: looking
        // for "v" in "vq=1&v=abc" skips the first piece, whose next character is 'q', and returns
        // "abc".
        if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=') {
            const std::string_view value = piece.substr(key.size() + 1);
            if (value.empty()) {
                return std::nullopt;
            }
            return value;
        }
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        start = end + 1;
    }
}

bool is_video_id(std::string_view text) {
    if (text.size() != 11) {
        return false;
    }
    for (char c : text) {
        if (!is_id_char(c)) {
            return false;
        }
    }
    return true;
}

LinkTarget checked_video_id(std::string_view text) {
    if (is_video_id(text)) {
        return LinkVideo{std::string(text)};
    }
    return LinkInvalid{};
}

// Checks the characters only, with no length rule as for videos. Nothing in gives nothing out,
// which playlist_url turns into LinkInvalid.
std::optional<std::string_view> checked_list_id(std::optional<std::string_view> text) {
    if (!text || text->empty()) {
        return std::nullopt;
    }
    for (char c : *text) {
        if (!is_id_char(c)) {
            return std::nullopt;
        }
    }
    return text;
}

LinkTarget playlist_url(std::optional<std::string_view> list_id) {
    if (!list_id) {
        return LinkInvalid{};
    }
    return LinkList{site_origin() + "/playlist?list=" + std::string(*list_id)};
}

LinkTarget channel_videos_url(std::string_view kind, std::optional<std::string_view> id) {
    if (!id) {
        return LinkInvalid{};
    }
    return LinkList{site_origin() + "/" + std::string(kind) + "/" + std::string(*id) + "/videos"};
}

LinkTarget parse_link(std::string_view text) {
    text = trim_white_space(text);
    if (text.size() > k_max_link_bytes || has_inner_white_space(text)) {
        return LinkInvalid{};
    }
    if (text.starts_with("https://")) {
        text.remove_prefix(8);
    } else if (text.starts_with("http://")) {
        text.remove_prefix(7);
    }
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return LinkInvalid{};
    }
    // Only the host is lowered; ids are case-sensitive, so the rest keeps its case.
    const std::string host = to_lower_for_ascii_match(text.substr(0, slash));
    const std::string_view rest = text.substr(slash + 1);

    const auto question = rest.find('?');
    std::string_view path = rest.substr(0, question);
    std::string_view query;
    if (question != std::string_view::npos) {
        query = cut_at(rest.substr(question + 1), '#');
    }
    // Cutting the fragment before stripping also removes a slash that stood just in front of the
    // '#'.
    path = strip_slashes(cut_at(path, '#'));

    if (host == k_short_link_host) {
        return checked_video_id(cut_at(path, '/'));
    }
    if (is_site_host(host)) {
        return site_path(path, query);
    }
    return LinkInvalid{};
}

} // namespace twk
