#include "platform/gtk/font_lists.hpp"

#include "util/unicode.hpp"

#include <algorithm>
#include <vector>

namespace twk {

namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The name WebKit asks fontconfig for: a quoted family's, or system-ui's,
// which WebKit hands over as it stands and which fontconfig's own rules turn
// into the desktops' interface fonts. Any other item answers "", and stays:
// the other generic families always find the system's default, and an
// unquoted family name is left as written.
std::string asked_name(std::string_view item) {
    if (item == "system-ui") {
        return std::string(item);
    }
    if (item.size() >= 2 && (item.front() == '"' || item.front() == '\'') &&
        item.back() == item.front()) {
        const std::string_view name = item.substr(1, item.size() - 2);
        // An escape would need CSS's unescaping; such a name stays.
        if (name.find('\\') == std::string_view::npos) {
            return std::string(name);
        }
    }
    return {};
}

// The families the sheet defines itself with @font-face rules, in lower
// case, as the engine compares them. The engine takes such a family from the
// sheet and never asks fontconfig for it, so fontconfig's not knowing it
// says nothing.
std::vector<std::string> defined_families(std::string_view css) {
    constexpr std::string_view k_rule = "@font-face";
    std::vector<std::string> families;
    for (auto at = css.find(k_rule); at != std::string_view::npos; at = css.find(k_rule, at + 1)) {
        const auto open = css.find_first_not_of(" \t\r\n", at + k_rule.size());
        if (open == std::string_view::npos || css[open] != '{') {
            continue; // the words in a comment, not a rule
        }
        const std::string_view block = css.substr(open + 1, css.find('}', open) - open - 1);
        const auto name = block.find("font-family");
        const auto colon = block.find(':', name);
        if (name == std::string_view::npos || colon == std::string_view::npos) {
            continue;
        }
        const std::string_view value =
            trim(block.substr(colon + 1, block.find(';', colon) - colon - 1));
        const std::string family = asked_name(value);
        families.push_back(
            to_lower_for_ascii_match(family.empty() ? value : std::string_view(family)));
    }
    return families;
}

struct Pattern {
    FcPattern* p;
    explicit Pattern(const FcChar8* family)
        : p(FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, family, nullptr)) {}
    ~Pattern() { FcPatternDestroy(p); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
};

// Whether any font of `family` is installed; when fontconfig cannot tell,
// as if one were.
bool has_fonts(FcConfig* config, const FcChar8* family) {
    Pattern one(family);
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts =
        one.p != nullptr && objects != nullptr ? FcFontList(config, one.p, objects) : nullptr;
    const bool found = fonts == nullptr || fonts->nfont > 0;
    if (fonts != nullptr) {
        FcFontSetDestroy(fonts);
    }
    if (objects != nullptr) {
        FcObjectSetDestroy(objects);
    }
    return found;
}

} // namespace

bool family_surely_absent(FcConfig* config, const std::string& family) {
    // WebKit's matcher substitutes the family as the configuration says,
    // drops every family after the last one bound strongly (the defaults
    // every name gets), and keeps the best font only when it belongs to one
    // of those left: a family none of whose stand-ins has a font is a miss.
    Pattern asked(reinterpret_cast<const FcChar8*>(family.c_str()));
    if (asked.p == nullptr || FcConfigSubstitute(config, asked.p, FcMatchPattern) == FcFalse) {
        return false;
    }
    std::vector<const FcChar8*> candidates;
    std::size_t through_last_strong = 0;
    for (int i = 0;; ++i) {
        FcValue value;
        FcValueBinding binding;
        if (FcPatternGetWithBinding(asked.p, FC_FAMILY, i, &value, &binding) != FcResultMatch) {
            break;
        }
        if (value.type != FcTypeString) {
            return false;
        }
        candidates.push_back(value.u.s);
        if (binding == FcValueBindingStrong) {
            through_last_strong = candidates.size();
        }
    }
    if (through_last_strong > 0) {
        candidates.resize(through_last_strong);
    }
    return std::none_of(candidates.begin(), candidates.end(), [config](const FcChar8* candidate) {
        return has_fonts(config, candidate);
    });
}

std::string shortened_font_lists(std::string_view css, FcConfig* config) {
    constexpr std::string_view k_prefix = "--font-";
    const std::vector<std::string> defined = defined_families(css);
    std::string rules;
    for (auto at = css.find(k_prefix); at != std::string_view::npos;
         at = css.find(k_prefix, at + 1)) {
        const auto colon = css.find(':', at);
        const auto end = css.find_first_of(";}", colon);
        if (colon == std::string_view::npos || end == std::string_view::npos) {
            break;
        }
        const std::string_view name = trim(css.substr(at, colon - at));
        if (name.find_first_not_of("-abcdefghijklmnopqrstuvwxyz0123456789") !=
            std::string_view::npos) {
            continue; // a use such as var(--font-ui), not a declaration
        }
        std::vector<std::string_view> kept;
        bool shortened = false;
        std::string_view value = css.substr(colon + 1, end - colon - 1);
        while (!value.empty()) {
            const auto comma = value.find(',');
            const std::string_view item = trim(value.substr(0, comma));
            value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
            const std::string family = asked_name(item);
            if (!family.empty() &&
                std::find(defined.begin(), defined.end(), to_lower_for_ascii_match(family)) ==
                    defined.end() &&
                family_surely_absent(config, family)) {
                shortened = true;
            } else if (!item.empty()) {
                kept.push_back(item);
            }
        }
        if (!shortened || kept.empty()) {
            continue;
        }
        rules += "  ";
        rules += name;
        rules += ": ";
        for (std::size_t i = 0; i < kept.size(); ++i) {
            rules += i == 0 ? "" : ", ";
            rules += kept[i];
        }
        rules += " !important;\n";
    }
    return rules.empty() ? std::string() : ":root {\n" + rules + "}\n";
}

} // namespace twk
