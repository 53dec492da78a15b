/*
 * Maps the command names that the page calls to their handlers and runs them. dispatch_command
 * searches k_commands and runs the handler at once on the calling thread or, for a task command,
 * through spawn. The handlers for state, settings and history stand here, the others under
 * commands. Handlers answer through the Call they are given, so dispatch_command's own result
 * tells only whether the name was known.
 */
#include "main/dispatcher.hpp"

#include "engine/engine_runner.hpp"
#include "history/history.hpp"
#include "jobs/job_queue.hpp"
#include "main/commands/desktop.hpp"
#include "main/commands/engine.hpp"
#include "main/commands/jobs.hpp"
#include "main/commands/look_up.hpp"
#include "main/commands/update.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/runtime.hpp"
#include "util/unicode.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace twk {

namespace {

using Handler = void (*)(const ShellHandle&, const AppState&, const Call&);

// One row of k_commands. The name views a string literal, so a row owns nothing.
struct Command {
    std::string_view name;
    // Task commands run on the async runtime and answer when they end.
    bool task;
    Handler handler;
};

// Gives nothing both for an absent key and for a value that json_unsigned does not accept, so the
// caller treats the two alike and keeps the old setting.
std::optional<std::uint64_t> patch_number(const Json& patch, const char* key) {
    auto it = patch.find(key);
    if (it == patch.end()) {
        return std::nullopt;
    }
    return json_unsigned(*it);
}

void get_state(const ShellHandle&, const AppState& state, const Call& call) {
    const Settings settings = state.settings->copy();
    Json start_page = nullptr;
    // Only valid UTF-8 may enter the snapshot, because the Json library by default throws when it
    // writes out a text that is not. Otherwise start_page stays null.
    if (auto page = env_var("TWK_PAGE"); page && is_valid_utf8(*page)) {
        start_page = *page;
    }
    Json snapshot = Json::object();
    snapshot["app"] = k_product_name;
    snapshot["version"] = k_version;
    snapshot["developer"] = k_developer;
    snapshot["site"] = k_site;
    snapshot["settings"] = settings_to_json(settings);
    snapshot["engine_ready"] = engine_present();
    snapshot["update_ready"] = update_ready_value(state);
    snapshot["start_page"] = std::move(start_page);
    call.answer(std::move(snapshot));
}

// The system's limit on a path (PATH_MAX): no folder can be made or written
// under a longer name.
constexpr std::size_t k_path_limit = 4096;

// Answers with the whole settings as they stand after the patch, not just the changed fields, so
// the page also sees values that were clamped or left alone.
void save_settings(const ShellHandle&, const AppState& state, const Call& call) {
    auto patch = call.arg_any("patch");
    if (!patch) {
        call.fail(patch.error());
        return;
    }
    // Refused whole, before anything is saved: kept, such a folder would be
    // written, read and sent to the page with every later change.
    if (patch->is_object()) {
        // The length counts bytes, not characters: 4096 bytes pass and 4097 are refused. Other
        // types fall through here and are ignored by apply_settings_patch.
        if (auto it = patch->find("folder");
            it != patch->end() && it->is_string() &&
            it->get_ref<const std::string&>().size() > k_path_limit) {
            call.fail(fmt::format("The folder name is too long: at most {} bytes", k_path_limit));
            return;
        }
    }
    // Patch, file and answer are handled inside one call of with, so all three work on the same
    // Settings object.
    Json answer = state.settings->with([&](Settings& s) {
        apply_settings_patch(s, *patch);
        write_settings_file(s);
        return settings_to_json(s);
    });
    // A raised parallel limit lets waiting jobs start now (a state without
    // a job runner has none).
    if (state.jobs) {
        state.jobs->wake();
    }
    call.answer(std::move(answer));
}

void history_list_command(const ShellHandle&, const AppState&, const Call& call) {
    call.answer(history_list());
}

void history_remove_command(const ShellHandle&, const AppState&, const Call& call) {
    auto file = call.arg_string("file");
    if (!file) {
        call.fail(file.error());
        return;
    }
    history_remove(*file);
    call.answer(nullptr);
}

void history_clear_command(const ShellHandle&, const AppState&, const Call& call) {
    history_clear();
    call.answer(nullptr);
}

// Names must be unique, since the search stops at the first match. A handler marked false holds up
// the calling thread until it returns, so work that waits belongs in a task or must be
// asynchronous itself.
constexpr std::array k_commands = {
    Command{"get_state", false, &get_state},
    Command{"save_settings", false, &save_settings},
    Command{"history_list", false, &history_list_command},
    Command{"history_remove", false, &history_remove_command},
    Command{"history_clear", false, &history_clear_command},
    // choose_folder answers from the dialog's response; the dialog runs
    // without blocking the main loop, so the command needs no task.
    Command{"choose_folder", false, &choose_folder_command},
    Command{"clipboard_link", false, &clipboard_link_command},
    Command{"open_path", false, &open_path_command},
    Command{"open_url", false, &open_url_command},
    Command{"look_up", true, &look_up_command},
    Command{"repair_engine", true, &repair_engine_command},
    Command{"download", false, &download_command},
    Command{"cancel", false, &cancel_command},
    Command{"check_update", true, &check_update_command},
    Command{"install_update", false, &install_update_command},
};

} // namespace

// Judges each field by itself: an absent or wrongly typed one keeps its old value and does not
// stop the others. Numbers out of range are clamped, not refused.
void apply_settings_patch(Settings& s, const Json& patch) {
    if (!patch.is_object()) {
        return;
    }
    if (auto it = patch.find("folder"); it != patch.end() && it->is_string()) {
        const auto& folder = it->get_ref<const std::string&>();
        // Trimming serves only the test for a blank text; the folder is stored as it came, outer
        // spaces included.
        if (!trim_white_space(folder).empty()) {
            s.folder = folder;
        }
    }
    if (auto q = patch_number(patch, "quality")) {
        // Clamped as 64 bits before the narrowing: 4294967296 becomes 4320, whereas narrowed first
        // it would turn into 0 and end as 144.
        s.quality = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*q, 144, 4320));
    }
    if (auto p = patch_number(patch, "parallel")) {
        s.parallel = std::clamp<std::uint64_t>(*p, 1, 5);
    }
    if (auto c = patch_number(patch, "connections")) {
        s.connections = std::clamp<std::uint64_t>(*c, 1, 32);
    }
    if (auto it = patch.find("clipboard"); it != patch.end() && it->is_boolean()) {
        s.clipboard = it->get<bool>();
    }
}

std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

bool dispatch_command(const ShellHandle& shell, const AppState& state, const Call& call) {
    const auto it = std::find_if(k_commands.begin(), k_commands.end(),
                                 [&](const Command& c) { return c.name == call.name(); });
    if (it == k_commands.end()) {
        return false;
    }
    if (it->task) {
        // The task may outlive this function, so it captures copies of the handles, the state and
        // the call; references would dangle.
        spawn([handler = it->handler, shell, state, call] { handler(shell, state, call); });
    } else {
        it->handler(shell, state, call);
    }
    return true;
}

} // namespace twk
