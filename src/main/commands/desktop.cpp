/*
 * Carries out the page's desktop commands: choosing a folder, reading a link from the clipboard,
 * and opening a path or a web address. The choices are made in plan_open_path, clipboard_link_text
 * and is_openable_url, which need no desktop; the commands read the arguments, act on the result
 * and answer the call. A shell without a desktop still gets an answer, null, so the page is not
 * left waiting.
 */
#include "main/commands/desktop.hpp"

#include "engine/link.hpp"
#include "platform/desktop.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace twk {

namespace {

// The folder that holds `path`, or the path itself when it has none.
std::string parent_or_self(const std::string& path) {
    // "/videos/a.mp4" gives "/videos"; a bare "a.mp4" has an empty parent and comes back
    // unchanged.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? path : parent.string();
}

} // namespace

OpenPathPlan plan_open_path(const std::string& path, bool select, bool play) {
    if (path.empty() || !usable_as_path(path)) {
        return {};
    }
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    // stat follows symbolic links, so a link to a folder counts as a folder; whatever else exists
    // counts as a file.
    const bool is_file = exists && !S_ISDIR(info.st_mode);
    using Action = OpenPathPlan::Action;
    // The order of the tests sets the priority. For the file "/videos/a.mp4", `play` opens the
    // file itself even with `select` set, `select` alone shows it with "/videos" as the fallback,
    // and neither opens "/videos".
    if (play && is_file) {
        return {Action::open, path, {}};
    }
    if (select && exists) {
        return {Action::show_item, path, parent_or_self(path)};
    }
    if (is_file) {
        return {Action::open, parent_or_self(path), {}};
    }
    // A folder opens; a missing path is handed on as it is, and the desktop
    // finds nothing to open.
    return {Action::open, path, {}};
}

std::optional<std::string> clipboard_link_text(std::string_view clipboard) {
    // Keeps what stands before the first NUL, or the whole text when there is none, and makes it
    // valid UTF-8 before it is parsed and put into a JSON answer.
    const std::string text = to_valid_utf8(clipboard.substr(0, clipboard.find('\0')));
    if (std::holds_alternative<LinkInvalid>(parse_link(text))) {
        return std::nullopt;
    }
    return std::string(trim_white_space(text));
}

bool is_openable_url(std::string_view url) {
    return url.rfind("https://", 0) == 0 && !!usable_as_path(url);
}

void choose_folder_command(const ShellHandle& shell, const AppState& state, const Call& call) {
    Desktop* desktop = shell->desktop();
    if (desktop == nullptr) {
        call.answer(nullptr);
        return;
    }
    const std::string start = state.settings->with([](Settings& s) { return s.folder; });
    // An unusable saved folder is replaced by an empty start. The callback holds its own copy of
    // the call, since it may run after this function has returned.
    desktop->pick_folder(!usable_as_path(start) ? std::string() : start,
                         [call](std::optional<std::string> folder) {
                             call.answer(folder ? Json(std::move(*folder)) : Json(nullptr));
                         });
}

void clipboard_link_command(const ShellHandle& shell, const AppState&, const Call& call) {
    Desktop* desktop = shell->desktop();
    if (desktop == nullptr) {
        call.answer(nullptr);
        return;
    }
    desktop->clipboard_text([call](std::optional<std::string> text) {
        std::optional<std::string> link = text ? clipboard_link_text(*text) : std::nullopt;
        call.answer(link ? Json(std::move(*link)) : Json(nullptr));
    });
}

void open_path_command(const ShellHandle& shell, const AppState&, const Call& call) {
    auto path = call.arg_string("path");
    if (!path) {
        call.fail(path.error());
        return;
    }
    auto select = call.arg_bool("select");
    if (!select) {
        call.fail(select.error());
        return;
    }
    // Two layers: the outer one fails for a bad argument, the inner one is empty when `play` was
    // left out, which counts as false below.
    auto play = call.arg_optional_bool("play");
    if (!play) {
        call.fail(play.error());
        return;
    }
    if (Desktop* desktop = shell->desktop()) {
        const OpenPathPlan plan = plan_open_path(*path, *select, play->value_or(false));
        switch (plan.action) {
        case OpenPathPlan::Action::open:
            desktop->open_path(plan.target);
            break;
        case OpenPathPlan::Action::show_item:
            desktop->show_item(plan.target, plan.fallback);
            break;
        case OpenPathPlan::Action::nothing:
            break;
        }
    }
    call.answer(nullptr);
}

void open_url_command(const ShellHandle& shell, const AppState&, const Call& call) {
    auto url = call.arg_string("url");
    if (!url) {
        call.fail(url.error());
        return;
    }
    // A refused address is dropped without an error; the page gets null either way.
    if (Desktop* desktop = shell->desktop(); desktop != nullptr && is_openable_url(*url)) {
        desktop->open_url(*url);
    }
    call.answer(nullptr);
}

} // namespace twk
